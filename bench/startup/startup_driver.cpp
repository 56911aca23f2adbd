// Starts a program and its references as whole processes, paired: in each round the program,
// then each reference, RUNS rounds after one warm-up round. Each program takes its window
// through the first paint, then closes it (see marks.h). Compared are:
//   - the time from just before fork() to the end of the window's first paint,
//   - the peak resident set size at the end of the first paint (VmHWM, printed by the program),
//   - the closing (from "close asked" to "hidden": for the main window, storing the settings),
//   - the whole process, start to end (wait4's peak RSS and the wall time), for information.
// Ratios are medians of the per-round ratios of the program to the first reference.
//
//   kimbx_startup_driver RUNS PROGRAM REFERENCE [MORE_REFERENCES...] LABEL
//
// Only the first reference has a goal; the others are lines for information.
//
// One warm-up round comes first (its error output is shown, the later rounds' is not) and is not
// counted. PROGRAM must report "ports 1": its port search found the simulated adapter. Prints a
// table and "summary" lines (tab-separated) for the run script. Exits 0 when every run worked,
// 1 when a program failed.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Start-up and peak memory should stay within this factor of the first reference's: the main
// window's own form shown by plain Qt, so that what the program does beyond the toolkit's cost
// of this very window is measured.
constexpr double kGoalRatio = 1.15;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Run {
    bool ok = false;
    std::string problem;
    std::int64_t wallNs = 0;
    long maxRssKiB = 0;
    std::map<std::string, std::int64_t> marks; // step -> ns after the start
    std::vector<std::string> order;            // the steps in the order printed
    int ports = -1;
    long peakAtPaintKiB = 0;
};

Run runOnce(const std::string& program, bool quiet) {
    Run run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        run.problem = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    const std::int64_t start = nowNs();
    const pid_t pid = fork();
    if (pid < 0) {
        run.problem = std::string("fork: ") + std::strerror(errno);
        close(out[0]);
        close(out[1]);
        return run;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDERR_FILENO);
        }
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.wallNs = nowNs() - start;
    run.maxRssKiB = usage.ru_maxrss;

    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "mark") {
            long long ns = 0;
            std::string step;
            words >> ns;
            std::getline(words >> std::ws, step);
            run.marks[step] = ns - start;
            run.order.push_back(step);
        } else if (kind == "ports") {
            words >> run.ports;
        } else if (kind == "peak_at_first_paint") {
            words >> run.peakAtPaintKiB;
        }
    }
    if (WIFSIGNALED(status)) {
        run.problem = "killed by signal " + std::to_string(WTERMSIG(status));
    } else if (WEXITSTATUS(status) != 0) {
        run.problem = "exit status " + std::to_string(WEXITSTATUS(status));
    } else {
        run.ok = true;
    }
    return run;
}

template <typename T> T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

double ms(std::int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}
double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

struct Series {
    std::string name;
    std::vector<Run> runs;

    std::vector<std::int64_t> walls() const {
        std::vector<std::int64_t> v;
        for (const Run& r : runs) v.push_back(r.wallNs);
        return v;
    }
    std::vector<long> rss() const {
        std::vector<long> v;
        for (const Run& r : runs) v.push_back(r.maxRssKiB);
        return v;
    }
    // The median time of a step over the runs that reached it, if all did.
    std::optional<std::int64_t> step(const std::string& name) const {
        std::vector<std::int64_t> v;
        for (const Run& r : runs) {
            const auto it = r.marks.find(name);
            if (it == r.marks.end()) return std::nullopt;
            v.push_back(it->second);
        }
        return median(v);
    }
};

// One line of the run script's table; only the figures against the first reference have a goal.
void summary(const std::string& what, const std::string& a, const std::string& b, double ratio,
             bool withGoal) {
    if (!withGoal) {
        std::printf("summary\t%s\t%s\t%s\t%.3f\t-\tinformation\n", what.c_str(), a.c_str(),
                    b.c_str(), ratio);
        return;
    }
    std::printf("summary\t%s\t%s\t%s\t%.3f\t<= %.2f\t%s\n", what.c_str(), a.c_str(), b.c_str(),
                ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "MISSED");
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The median over the rounds of a figure of the program divided by the same figure of a
// reference in the same round.
template <typename F> double pairedRatio(const Series& a, const Series& b, F figure) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.runs.size() && i < b.runs.size(); ++i)
        ratios.push_back(figure(a.runs[i]) / figure(b.runs[i]));
    return median(ratios);
}

double firstPaintMs(const Run& r) {
    return ms(r.marks.at("first paint done"));
}
double peakAtPaintMiB(const Run& r) {
    return mib(r.peakAtPaintKiB);
}
double closingMs(const Run& r) {
    const auto asked = r.marks.find("close asked");
    const auto hidden = r.marks.find("hidden");
    return asked == r.marks.end() || hidden == r.marks.end() ? 0.0
                                                             : ms(hidden->second - asked->second);
}

template <typename F> double medianOf(const Series& s, F figure) {
    std::vector<double> v;
    for (const Run& r : s.runs) v.push_back(figure(r));
    return median(v);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5 || std::atoi(argv[1]) < 1) {
        std::fprintf(stderr, "usage: %s RUNS PROGRAM REFERENCE [MORE_REFERENCES...] LABEL\n",
                     argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const std::string label = argv[argc - 1];
    std::vector<Series> all;
    std::vector<std::string> paths;
    for (int i = 2; i < argc - 1; ++i) {
        all.push_back(Series{baseName(argv[i]), {}});
        paths.push_back(argv[i]);
    }

    // Warm-up (file cache, font cache), then the counted rounds, the programs alternating.
    for (int round = -1; round < runs; ++round) {
        for (std::size_t k = 0; k < all.size(); ++k) {
            Run r = runOnce(paths[k], round >= 0);
            if (!r.ok) {
                std::fprintf(stderr, "%s: %s\n", paths[k].c_str(), r.problem.c_str());
                return 1;
            }
            if (k == 0 && r.ports != 1) {
                std::fprintf(stderr,
                             "%s: the port search found %d ports instead of the one "
                             "simulated adapter\n",
                             paths[k].c_str(), r.ports);
                return 1;
            }
            if (!r.marks.count("first paint done") || r.peakAtPaintKiB <= 0) {
                std::fprintf(stderr, "%s: the window was not painted\n", paths[k].c_str());
                return 1;
            }
            if (round >= 0) all[k].runs.push_back(std::move(r));
        }
    }

    const Series& program = all[0];
    std::printf("start-up to the first paint, %s: %d paired rounds after one warm-up round\n",
                label.c_str(), runs);
    std::printf("  %-36s", "");
    for (const Series& s : all) std::printf(" %24s", s.name.c_str());
    std::printf("\n");
    auto line = [&](const char* what, auto figure, const char* unit, int decimals) {
        std::printf("  %-36s", what);
        for (const Series& s : all)
            std::printf(" %24s", (fixed(medianOf(s, figure), decimals) + " " + unit).c_str());
        std::printf("\n");
    };
    line("to the end of the first paint", firstPaintMs, "ms", 1);
    line("peak RSS at the first paint", peakAtPaintMiB, "MiB", 1);
    line("closing (close asked to hidden)", closingMs, "ms", 2);
    line(
        "whole process", [](const Run& r) { return ms(r.wallNs); }, "ms", 1);
    line(
        "peak RSS of the whole process", [](const Run& r) { return mib(r.maxRssKiB); }, "MiB", 1);
    std::printf("  time line, median ms after the start of the process:\n");
    for (const std::string& step : program.runs.front().order) {
        std::printf("  %-36s", ("  " + step).c_str());
        for (const Series& s : all) {
            const auto t = s.step(step);
            std::printf(" %24s", t ? fixed(ms(*t), 1).c_str() : "-");
        }
        std::printf("\n");
    }
    std::printf("  the port search found the simulated adapter in every run\n");

    for (std::size_t k = 1; k < all.size(); ++k) {
        const Series& ref = all[k];
        const std::string against = " against " + ref.name;
        const double paint = pairedRatio(program, ref, firstPaintMs);
        const double memory = pairedRatio(program, ref, peakAtPaintMiB);
        summary("to first paint (" + label + against + ")",
                fixed(medianOf(program, firstPaintMs), 1) + " ms",
                fixed(medianOf(ref, firstPaintMs), 1) + " ms", paint, k == 1);
        summary("peak RSS at first paint (" + label + against + ")",
                fixed(medianOf(program, peakAtPaintMiB), 1) + " MiB",
                fixed(medianOf(ref, peakAtPaintMiB), 1) + " MiB", memory, k == 1);
    }
    std::printf("summary\tclosing (%s)\t%s ms\t-\t-\t-\tinformation\n", label.c_str(),
                fixed(medianOf(program, closingMs), 2).c_str());
    return 0;
}
