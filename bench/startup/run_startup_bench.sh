#!/usr/bin/env bash
# Start-up, peak memory and connect of KIMBX-Manager, each against its reference.
#
# Configures a Release build with the benchmarks (-DKIMBX_BENCH=ON) in build/bench, builds the
# benchmark programs with -j2 and runs:
#   - kimbx_startup_driver: the program's start-up (kimbx_startup_bench_app: main.cpp's steps,
#     simulated adapter) to the end of the main window's first paint, against the main window's
#     own form built by uic and shown by plain Qt (form_qt_window, the yardstick with the goal),
#     and for information a plain Qt window with a label and a button (text_qt_window) and an
#     empty one (bare_qt_window), RUNS paired rounds (default 20): time and peak RSS at the first
#     paint, the closing on its own line. Offscreen and under xvfb-run.
#   - kimbx_connect_bench: a connect on the virtual clock, and on the real clock a connect and
#     one continuous-readout cycle (the median of 5 rounds), against the line's floor.
# and prints a summary table. Exits 0 when everything ran, whatever the figures.
#
#   bench/startup/run_startup_bench.sh
#   RUNS=50 BENCH_BUILD=/tmp/bench bench/startup/run_startup_bench.sh
#
# BENCH_SOURCE names another project to configure (default: this repository); it must add
# the benchmarks (bench/) when KIMBX_BENCH is ON.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source_dir="${BENCH_SOURCE:-$repo}"
build="${BENCH_BUILD:-$repo/build/bench}"
runs="${RUNS:-20}"

source "$repo/scripts/install_missing.sh"
install_missing cmake ninja-build xvfb xauth # xvfb-run for the runs on an X server

grep -q 'add_subdirectory(bench' "$source_dir/CMakeLists.txt" ||
    { echo "run_startup_bench: $source_dir/CMakeLists.txt does not add the benchmarks" >&2; exit 2; }

source "$repo/bench/support/bench_env.sh"
build_benchmarks "$source_dir" "$build" kimbx_startup_bench_app form_qt_window text_qt_window \
    bare_qt_window kimbx_startup_driver kimbx_connect_bench
bin="$build/bin"
private_settings kimbx_startup_bench

out="$work/output.txt"
startup() { # LABEL [environment...]
    local label="$1"
    shift
    echo
    env "$@" "$bin/kimbx_startup_driver" "$runs" "$bin/kimbx_startup_bench_app" \
        "$bin/form_qt_window" "$bin/text_qt_window" "$bin/bare_qt_window" "$label" | tee -a "$out"
}

echo
echo "== machine: $(nproc) cores, $(uname -sr), Qt $(qtpaths6 --qt-version 2>/dev/null || echo '?')"
startup "offscreen" QT_QPA_PLATFORM=offscreen
if command -v xvfb-run >/dev/null 2>&1; then
    xvfb() { # LABEL [environment...]
        local label="$1"
        shift
        echo
        xvfb-run -a env -u QT_QPA_PLATFORM "$@" "$bin/kimbx_startup_driver" "$runs" \
            "$bin/kimbx_startup_bench_app" "$bin/form_qt_window" "$bin/text_qt_window" \
            "$bin/bare_qt_window" "$label" | tee -a "$out"
    }
    xvfb "xcb, xvfb-run"
else
    echo
    echo "xvfb-run is not installed: the runs on an X server are left out"
fi
echo
QT_QPA_PLATFORM=offscreen "$bin/kimbx_connect_bench" | tee -a "$out"

echo
echo "== summary (start-up and memory: against the main window's form shown by plain Qt; connect"
echo "   and cycle: floor)"
summary_table "$out" measure program reference ratio goal
