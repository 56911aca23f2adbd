#!/usr/bin/env bash
# Times loading and saving a large settings file against a plain read of its bytes.
#
# Writes a settings file of SIZE_MB megabytes (default 10) with CR LF line ends: half of it in
# other sections, half as notes inside section KIMBX ahead of its keys, so that every lookup has
# to pass them. Then loads and saves it with the program's settings-file code, RUNS times each
# (default 5), and prints the best times.
#
#   bench/settings/run_settings_bench.sh
#   SIZE_MB=50 RUNS=3 CXX=clang++ bench/settings/run_settings_bench.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
size_mb="${SIZE_MB:-10}"
runs="${RUNS:-5}"
work="$(mktemp -d "${TMPDIR:-/tmp}/settings_bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cxx="${CXX:-g++}"

echo "building settings_bench with $cxx -O2"
"$cxx" -std=c++20 -O2 -DNDEBUG -Wall -Wextra -Werror -I"$repo" "$here/settings_bench.cpp" \
    "$repo/params/settings_file.cpp" "$repo/platform/ini_file.cpp" "$repo/platform/file_io.cpp" \
    "$repo/platform/i18n.cpp" -o "$work/settings_bench"

awk -v bytes=$((size_mb * 1000 * 1000)) 'BEGIN {
    n = 0
    for (s = 0; n < bytes / 2; ++s) {
        line = sprintf("[Anlage%d]\r\n", s); printf "%s", line; n += length(line)
        for (k = 0; k < 40; ++k) {
            line = sprintf("Wert%d = %d ; Notiz zur Messstelle\r\n", k, s * k)
            printf "%s", line; n += length(line)
        }
    }
    printf "[KIMBX]\r\n"
    for (k = 0; n < bytes; ++k) {
        line = sprintf("; Notiz %d zum Band, von Hand eingetragen\r\n", k)
        printf "%s", line; n += length(line)
    }
    printf "Config=5\r\nLegend=Band 3\r\n"
}' > "$work/big.ini"
"$work/settings_bench" "$work/big.ini" "$runs"
