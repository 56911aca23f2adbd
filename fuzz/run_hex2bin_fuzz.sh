#!/usr/bin/env bash
# Builds the firmware-file loader's libFuzzer target with AddressSanitizer and UBSan and fuzzes
# it for a while. Exits non-zero when the build fails or the fuzzer finds a crash, a leak or a
# broken result (the crashing input is left in the build folder).
#
#   fuzz/run_hex2bin_fuzz.sh [seconds]      default 60; also FUZZ_SECONDS
#   FUZZ_BUILD_DIR   build and working corpus folder (default: build-fuzz in the repository)
#   FUZZ_CXX         clang++ with libFuzzer (default: clang++-14, else clang++)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
seconds="${1:-${FUZZ_SECONDS:-60}}"
build="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"

cxx="${FUZZ_CXX:-}"
if [[ -z "$cxx" ]]; then
    if command -v clang++-14 >/dev/null 2>&1; then cxx=clang++-14
    elif command -v clang++ >/dev/null 2>&1; then cxx=clang++
    else echo "run_hex2bin_fuzz: clang++ not found (install clang)" >&2; exit 2
    fi
fi

mkdir -p "$build/corpus" "$build/artifacts"
echo "building $build/hex2bin_fuzz with $cxx"
"$cxx" -std=c++20 -g -O1 -Wall -Wextra -Werror \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
    -I"$repo" "$here/hex2bin_fuzz.cpp" "$repo/update/hex2bin.cpp" -o "$build/hex2bin_fuzz"

echo "fuzzing for ${seconds} s"
# New inputs go to the working corpus; the seeds in the repository stay as they are.
"$build/hex2bin_fuzz" "$build/corpus" "$here/corpus/hex2bin" \
    -dict="$here/hex2bin.dict" \
    -max_total_time="$seconds" \
    -max_len=4096 \
    -timeout=10 \
    -rss_limit_mb=2048 \
    -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/"
echo "run_hex2bin_fuzz: no crash found in ${seconds} s"
