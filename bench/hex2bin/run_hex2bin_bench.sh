#!/usr/bin/env bash
# Times the firmware-file loader against srec_cat on one large Intel HEX file.
#
# Makes SIZE_MIB MiB of random data (default 8), writes it as an Intel HEX file with srec_cat
# (32 data bytes per record, extended linear addresses), then converts that file back to a
# binary image with srec_cat and with hex2bin_bench, RUNS times each (default 3). Both images
# are compared with the data; the best time of each tool and their ratio are printed.
#
#   bench/hex2bin/run_hex2bin_bench.sh
#   SIZE_MIB=16 RUNS=5 BENCH_DIR=/tmp/hexbench CXX=clang++ bench/hex2bin/run_hex2bin_bench.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
size_mib="${SIZE_MIB:-8}"
runs="${RUNS:-3}"
work="${BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/hex2bin_bench.XXXXXX")}"
cxx="${CXX:-g++}"

for tool in srec_cat "$cxx" cmp awk; do
    command -v "$tool" >/dev/null 2>&1 || { echo "run_hex2bin_bench: $tool not found" >&2; exit 2; }
done
mkdir -p "$work"

echo "building hex2bin_bench with $cxx -O2"
"$cxx" -std=c++20 -O2 -DNDEBUG -Wall -Wextra -Werror -I"$repo" \
    "$here/hex2bin_bench.cpp" "$repo/update/hex2bin.cpp" -o "$work/hex2bin_bench"

bytes=$((size_mib * 1024 * 1024))
last=$(printf '0x%X' $((bytes - 1)))
head -c "$bytes" /dev/urandom > "$work/data.bin"
srec_cat "$work/data.bin" -binary -o "$work/firmware.hex" -intel -address-length=4 \
    -output_block_size=32
echo "file: $(stat -c %s "$work/firmware.hex") bytes of Intel HEX, $bytes bytes of data"

now() { date +%s%N; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
best_srec=""
best_ours=""
for ((i = 1; i <= runs; i++)); do
    t0=$(now)
    srec_cat "$work/firmware.hex" -intel -o "$work/srec_cat.bin" -binary
    t1=$(now)
    "$work/hex2bin_bench" "$work/firmware.hex" 0 "$last" "$work/hex2bin.bin" > "$work/ours.txt"
    t2=$(now)
    srec=$((t1 - t0))
    ours=$((t2 - t1))
    [[ -z "$best_srec" || $srec -lt $best_srec ]] && best_srec=$srec
    [[ -z "$best_ours" || $ours -lt $best_ours ]] && best_ours=$ours
    echo "run $i: srec_cat $(seconds $srec) s, hex2bin $(seconds $ours) s ($(cat "$work/ours.txt"))"
done

cmp "$work/data.bin" "$work/srec_cat.bin"
cmp "$work/data.bin" "$work/hex2bin.bin"
echo "both images equal the data"

echo "best of $runs: srec_cat $(seconds $best_srec) s, hex2bin $(seconds $best_ours) s"
awk -v s="$best_srec" -v h="$best_ours" \
    'BEGIN { printf "ratio srec_cat / hex2bin: %.2f (above 1: hex2bin is faster)\n", s / h }'
[[ -n "${BENCH_DIR:-}" ]] || rm -rf "$work"
