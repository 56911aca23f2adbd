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

for tool in cmake ninja; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "run_update_bench: $tool not found (bash scripts/setup.sh installs it)" >&2; exit 2; }
done

echo "== building the benchmark in $build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIMBX_TESTS=OFF \
    -DKIMBX_BENCH=ON >/dev/null
ninja -C "$build" -j2 kimbx_update_bench

work="$(mktemp -d "${TMPDIR:-/tmp}/kimbx_update_bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
export XDG_CONFIG_HOME="$work/config"
export XDG_RUNTIME_DIR="$work/runtime"
unset KIMBX_TRACE

echo
"$build/bin/kimbx_update_bench" "$@"
