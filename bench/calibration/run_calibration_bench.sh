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

source "$repo/bench/support/bench_env.sh"
build_benchmarks "$repo" "$build" kimbx_calibration_bench
private_settings kimbx_calibration_bench

echo
QT_QPA_PLATFORM=offscreen "$build/bin/kimbx_calibration_bench" | tee "$work/output.txt"
echo
echo "== summary (calibration against its floor)"
summary_table "$work/output.txt" measure measured floor ratio goal
