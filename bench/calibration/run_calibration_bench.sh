#!/usr/bin/env bash
# The combined reference calibration and the acquisition-delay sweep on the virtual clock,
# each against its floor (waits plus bytes on the line).
#
# Configures a Release build with the benchmarks (-DKIMBX_BENCH=ON) in build/bench (or
# BENCH_BUILD), builds kimbx_calibration_bench with -j2 and runs it. Exits 0 when it ran,
# whatever the figures.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${BENCH_BUILD:-$repo/build/bench}"

for tool in cmake ninja; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "run_calibration_bench: $tool not found (bash scripts/setup.sh installs it)" >&2; exit 2; }
done

echo "== building the benchmark in $build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIMBX_TESTS=OFF \
    -DKIMBX_BENCH=ON >/dev/null
ninja -C "$build" -j2 kimbx_calibration_bench

work="$(mktemp -d "${TMPDIR:-/tmp}/kimbx_calibration_bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
export XDG_CONFIG_HOME="$work/config"
export XDG_RUNTIME_DIR="$work/runtime"
unset KIMBX_TRACE

echo
QT_QPA_PLATFORM=offscreen "$build/bin/kimbx_calibration_bench" | tee "$work/output.txt"
echo
echo "== summary (calibration against its floor)"
{
    printf 'measure\tmeasured\tfloor\tratio\tgoal\t\n'
    grep '^summary' "$work/output.txt" | cut -f2-
} | awk -F'\t' '{ printf "%-50s %14s %14s %9s %6s  %s\n", $1, $2, $3, $4, $5, $6 }'
