#!/usr/bin/env bash
# Seven days unattended: the data logger at 1 s writing a CSV file, and the continuous readout,
# 604,800 ticks each against the simulated sensor on the virtual clock, in the real windows
# offscreen; the time per tick and the memory at the start and the end of each run.
#
#   bench/soak/run_soak_bench.sh                       # both runs
#   bench/soak/run_soak_bench.sh logger                # or polling: one run
#   KIMBX_SOAK_TICKS=100000 bench/soak/run_soak_bench.sh
#
# Configures a Release build with -DKIMBX_BENCH=ON in build/bench (BENCH_BUILD to change it) and
# builds the benchmark with -j2. Exits 0 when it ran, whatever the figures.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${BENCH_BUILD:-$repo/build/bench}"

source "$repo/bench/support/bench_env.sh"
build_benchmarks "$repo" "$build" kimbx_soak_bench
private_settings kimbx_soak_bench

echo
out="$work/soak.txt"
"$build/bin/kimbx_soak_bench" "$@" | tee "$out"
echo
summary_table "$out" measure "at the end" "at the start" ratio goal verdict
