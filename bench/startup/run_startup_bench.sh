#!/usr/bin/env bash
# Start-up, peak memory and connect of KIMBX-Manager, each against its reference.
#
# Configures a Release build with the benchmarks (-DKIMBX_BENCH=ON) in build/bench, builds the
# benchmark programs with -j2 and runs:
#   - kimbx_startup_driver: the program's start-up (kimbx_startup_bench_app: main.cpp's steps,
#     simulated adapter, left right after show(), i.e. with the port search done) against an
#     empty Qt window (bare_qt_window), RUNS whole processes each (default 20): wall time and
#     peak RSS, median and best. Offscreen, once as is and once until the first paint, and
#     the same under xvfb-run when it is installed.
#   - kimbx_connect_bench: a connect on the virtual clock against the line's floor.
# and prints a summary table. Exits 0 when everything ran, whatever the figures.
#
#   bench/startup/run_startup_bench.sh
#   RUNS=50 BENCH_BUILD=/tmp/bench bench/startup/run_startup_bench.sh
#
# BENCH_SOURCE names another project to configure (default: this repository); it must add
# bench/startup when KIMBX_BENCH is ON.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
source_dir="${BENCH_SOURCE:-$repo}"
build="${BENCH_BUILD:-$repo/build/bench}"
runs="${RUNS:-20}"

for tool in cmake ninja; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "run_startup_bench: $tool not found (bash scripts/setup.sh installs it)" >&2; exit 2; }
done

grep -q 'bench/startup' "$source_dir/CMakeLists.txt" ||
    { echo "run_startup_bench: $source_dir/CMakeLists.txt does not add bench/startup" >&2; exit 2; }

echo "== building the benchmarks in $build"
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIMBX_TESTS=OFF \
    -DKIMBX_BENCH=ON >/dev/null
ninja -C "$build" -j2 kimbx_startup_bench_app text_qt_window bare_qt_window \
    kimbx_startup_driver kimbx_connect_bench
bin="$build/bin"

# Private settings and runtime folders: the benchmark neither reads nor changes the user's
# settings, and every run after the warm-up starts with the same saved settings.
work="$(mktemp -d "${TMPDIR:-/tmp}/kimbx_startup_bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
export XDG_CONFIG_HOME="$work/config"
export XDG_RUNTIME_DIR="$work/runtime"
unset KIMBX_TRACE

out="$work/output.txt"
startup() { # LABEL [environment...]
    local label="$1"
    shift
    echo
    env "$@" "$bin/kimbx_startup_driver" "$runs" "$bin/kimbx_startup_bench_app" \
        "$bin/text_qt_window" "$bin/bare_qt_window" "$label" | tee -a "$out"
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
            "$bin/kimbx_startup_bench_app" "$bin/text_qt_window" "$bin/bare_qt_window" \
            "$label" | tee -a "$out"
    }
    xvfb "xcb, xvfb-run"
else
    echo
    echo "xvfb-run is not installed: the runs on an X server are left out"
fi
echo
QT_QPA_PLATFORM=offscreen "$bin/kimbx_connect_bench" | tee -a "$out"

echo
echo "== summary (program against reference; start-up and memory: bare Qt window, connect: floor)"
{
    printf 'measure\tprogram\treference\tratio\tgoal\t\n'
    grep '^summary' "$out" | cut -f2-
} | awk -F'\t' '{ printf "%-50s %14s %14s %7s %8s  %s\n", $1, $2, $3, $4, $5, $6 }'
