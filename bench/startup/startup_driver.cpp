// Starts two programs as whole processes, one after the other and RUNS times each, and
// compares them: the wall time from just before fork() to the end of the process (monotonic
// clock), the peak resident set size of the process (wait4's ru_maxrss) and the time marks the
// programs print (see marks.h), placed on the process's time line.
//
//   kimbx_startup_driver RUNS PROGRAM REFERENCE LABEL
//
// With KIMBX_BENCH_UNTIL=paint in the environment the programs leave their event loops after
// the first paint of their window rather than right after show(), and every run must show
// that paint.
//
// One warm-up run of each program comes first (its error output is shown, the later runs'
// is not) and is not counted. PROGRAM must report "ports 1": its port search found the
// simulated adapter. Prints a table and "summary" lines (tab-separated) for the run script.
// Exits 0 when every run worked, 1 when a program failed.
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

// Start-up and peak memory should stay within this factor of the bare window's.
constexpr double kGoalRatio = 1.5;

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

void row(const std::string& what, const std::string& a, const std::string& b,
         const std::string& ratio) {
    std::printf("  %-34s %24s %16s %7s\n", what.c_str(), a.c_str(), b.c_str(), ratio.c_str());
}

void summary(const std::string& what, const std::string& a, const std::string& b, double ratio) {
    std::printf("summary\t%s\t%s\t%s\t%.3f\t<= %.2f\t%s\n", what.c_str(), a.c_str(), b.c_str(),
                ratio, kGoalRatio, ratio <= kGoalRatio ? "met" : "MISSED");
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::atoi(argv[1]) < 1) {
        std::fprintf(stderr, "usage: %s RUNS PROGRAM REFERENCE LABEL\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const std::string label = argv[4];
    const char* until = std::getenv("KIMBX_BENCH_UNTIL");
    const bool untilPaint = until && std::string(until) == "paint";
    Series program{baseName(argv[2]), {}};
    Series reference{baseName(argv[3]), {}};

    // Warm-up (file cache, font cache), then the counted runs, the two programs alternating.
    for (int i = -1; i < runs; ++i) {
        for (auto* s : {&program, &reference}) {
            const std::string path = s == &program ? argv[2] : argv[3];
            Run r = runOnce(path, i >= 0);
            if (!r.ok) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), r.problem.c_str());
                return 1;
            }
            if (s == &program && r.ports != 1) {
                std::fprintf(stderr,
                             "%s: the port search found %d ports instead of the one "
                             "simulated adapter\n",
                             path.c_str(), r.ports);
                return 1;
            }
            if (untilPaint && !r.marks.count("first paint starts")) {
                std::fprintf(stderr, "%s: the window was not painted\n", path.c_str());
                return 1;
            }
            if (i >= 0) s->runs.push_back(std::move(r));
        }
    }

    const std::vector<std::int64_t> wallsA = program.walls();
    const std::vector<std::int64_t> wallsB = reference.walls();
    const double wallA = ms(median(wallsA));
    const double wallB = ms(median(wallsB));
    const double bestA = ms(*std::min_element(wallsA.begin(), wallsA.end()));
    const double bestB = ms(*std::min_element(wallsB.begin(), wallsB.end()));
    const double rssA = mib(median(program.rss()));
    const double rssB = mib(median(reference.rss()));

    std::printf("start-up and peak memory, %s: %d runs of each program after one warm-up run\n",
                label.c_str(), runs);
    row("", program.name, reference.name, "ratio");
    row("process start to end, median", fixed(wallA, 1) + " ms", fixed(wallB, 1) + " ms",
        fixed(wallA / wallB, 2));
    row("process start to end, best", fixed(bestA, 1) + " ms", fixed(bestB, 1) + " ms",
        fixed(bestA / bestB, 2));
    const auto shownA = program.step("shown");
    const auto shownB = reference.step("shown");
    if (shownA && shownB)
        row("process start to shown, median", fixed(ms(*shownA), 1) + " ms",
            fixed(ms(*shownB), 1) + " ms", fixed(ms(*shownA) / ms(*shownB), 2));
    row("peak RSS, median", fixed(rssA, 1) + " MiB", fixed(rssB, 1) + " MiB",
        fixed(rssA / rssB, 2));
    std::printf("  time line, median ms after the start of the process:\n");
    for (const std::string& step : program.runs.front().order) {
        const auto a = program.step(step);
        const auto b = reference.step(step);
        row("  " + step, a ? fixed(ms(*a), 1) : "-", b ? fixed(ms(*b), 1) : "-", "");
    }
    row("  process ended", fixed(wallA, 1), fixed(wallB, 1), "");
    std::printf("  the port search found the simulated adapter in every run\n");
    if (untilPaint)
        std::printf("  (the first paint starts at \"first paint starts\" and ends just before "
                    "\"close asked\")\n");

    summary("start-up (" + label + ", median)", fixed(wallA, 1) + " ms", fixed(wallB, 1) + " ms",
            wallA / wallB);
    summary("peak RSS (" + label + ", median)", fixed(rssA, 1) + " MiB", fixed(rssB, 1) + " MiB",
            rssA / rssB);
    return 0;
}
