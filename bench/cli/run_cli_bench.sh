#!/usr/bin/env bash
# `kimbx read` against the simulated sensor on the real clock, as a whole process, against its
# wire floor: the waits it prescribes plus 10 bits at 2400 baud for every byte on the
# half-duplex line (an echo counts once, so the bytes are those read back: echoes and answers).
# Waits and bytes are taken from a trace of the same command.
#
# Configures a Release build in build/bench (or BENCH_BUILD), builds kimbx with -j2 and runs it
# RUNS times (default 10) after one warm-up run; prints the median, the fastest and the slowest
# against the floor. Exits 0 when it ran, whatever the figures.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${BENCH_BUILD:-$repo/build/bench}"
runs="${RUNS:-10}"

for tool in cmake ninja awk; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "run_cli_bench: $tool not found (bash scripts/setup.sh installs it)" >&2; exit 2; }
done

echo "== building kimbx in $build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIMBX_TESTS=OFF >/dev/null
ninja -C "$build" -j2 kimbx_cli catalogue
kimbx="$build/bin/kimbx"

work="$(mktemp -d "${TMPDIR:-/tmp}/kimbx_cli_bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config"
unset KIMBX_TRACE KIMBX_CLOCK KIMBX_ADAPTER

# The floor, from a trace on the virtual clock (the same calls; its time is the floor itself).
KIMBX_CLOCK=virtual "$kimbx" --sim --trace "$work/trace.txt" read >/dev/null 2>&1
read -r waits bytes <<<"$(awk '
    $2 == "Sleep" { waits += $3 }
    $2 == "FT_Read" { for (i = 3; i <= NF; ++i) if ($i ~ /^got=/) { sub("got=", "", $i); bytes += $i } }
    END { print waits + 0, bytes + 0 }' "$work/trace.txt")"
floor_ms="$(awk -v w="$waits" -v b="$bytes" 'BEGIN { printf "%.3f", w + b * 10 * 1000 / 2400 }')"
virtual_ms="$(awk 'END { printf "%.3f", $1 * 1000 }' "$work/trace.txt")"

# Whole processes on the real clock.
"$kimbx" --sim read >/dev/null 2>&1 # warm-up
times=()
for ((i = 0; i < runs; ++i)); do
    start=$(date +%s%N)
    "$kimbx" --sim read >/dev/null 2>&1
    end=$(date +%s%N)
    times+=("$(((end - start) / 1000))") # microseconds
done
sorted="$(printf '%s\n' "${times[@]}" | sort -n)"
median_us="$(awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }' <<<"$sorted")"
min_us="$(head -1 <<<"$sorted")"
max_us="$(tail -1 <<<"$sorted")"

echo
echo "kimbx read, simulated sensor: waits ${waits} ms, ${bytes} bytes on the line"
printf '| %-40s | %-13s | %-13s | %-7s |\n' "measure" "measured" "floor" "ratio"
printf '|%s|%s|%s|%s|\n' "------------------------------------------" "---------------" "---------------" "---------"
row() {
    printf '| %-40s | %10.3f ms | %10.3f ms | %7.4f |\n' "$1" "$2" "$floor_ms" \
        "$(awk -v m="$2" -v f="$floor_ms" 'BEGIN { print m / f }')"
}
row "kimbx read, real clock, median of $runs" "$(awk -v u="$median_us" 'BEGIN { print u / 1000 }')"
row "kimbx read, real clock, fastest" "$(awk -v u="$min_us" 'BEGIN { print u / 1000 }')"
row "kimbx read, real clock, slowest" "$(awk -v u="$max_us" 'BEGIN { print u / 1000 }')"
row "kimbx read, virtual clock (trace's end)" "$virtual_ms"
