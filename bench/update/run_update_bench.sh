#!/usr/bin/env bash
# A whole firmware update of 232 blocks against the simulated sensor: on the virtual clock
# against the line's floor, then on the real clock (about 67 s) with the window's paints noted.
#
#   bench/update/run_update_bench.sh                 # both
#   bench/update/run_update_bench.sh --virtual-only  # the floor comparison alone
#
# Configures a Release build with -DKIMBX_BENCH=ON in build/bench (BENCH_BUILD to change it) and
# builds the benchmark with -j2. Exits 0 when it ran, whatever the figures.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${BENCH_BUILD:-$repo/build/bench}"

source "$repo/bench/support/bench_env.sh"
build_benchmarks "$repo" "$build" kimbx_update_bench
private_settings kimbx_update_bench

echo
"$build/bin/kimbx_update_bench" "$@"
