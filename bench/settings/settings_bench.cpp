// Loading and saving a large settings file against a plain read of the same bytes.
//
//   settings_bench FILE [RUNS]
//
// FILE is rewritten by the save runs (keys of section KIMBX replaced in place); the best time of
// RUNS runs (default 5) of each step is printed in milliseconds, with the ratios.
#include "params/settings_file.h"
#include "platform/file_io.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace kimbx;

namespace {
template <typename F> double bestMs(int runs, F&& step) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!step()) {
            std::fprintf(stderr, "settings_bench: a step failed\n");
            std::exit(1);
        }
        const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
        if (d.count() < best) best = d.count();
    }
    return best;
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string path = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string bytes;
    const double read = bestMs(runs, [&] { return ReadRegularFile(path, bytes) == FileRead::Ok; });
    ParameterBlock block{};
    SettingsFileContent content;
    const double load = bestMs(runs, [&] { return LoadSettingsFile(path, block, content); });
    const double save =
        bestMs(runs, [&] { return SaveSettingsFile(path, block, content.hwid, content.legend); });
    std::printf("file size      %zu bytes\n", bytes.size());
    std::printf("plain read     %8.1f ms\n", read);
    std::printf("load           %8.1f ms  (%.1fx the plain read)\n", load, load / read);
    std::printf("save           %8.1f ms  (%.1fx the plain read)\n", save, save / read);
    return 0;
}
