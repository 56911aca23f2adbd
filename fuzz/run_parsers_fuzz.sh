#!/usr/bin/env bash
# Builds the libFuzzer target for the readers of outside input (INI layer and settings file,
# JSON ID file, readout answer with its texts and levels, message catalogue and its
# placeholders) with AddressSanitizer and UBSan, and fuzzes it for a while.
#
#   fuzz/run_parsers_fuzz.sh [seconds]      default 60
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
seconds="${1:-60}"
build="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"
cxx="${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}"

mkdir -p "$build/parsers-corpus" "$build/artifacts"
"$cxx" -std=c++20 -g -O1 -Wall -Wextra -Werror \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
    -I"$repo" -I/usr/include/cjson "$here/parsers_fuzz.cpp" \
    "$repo/platform/ini_file.cpp" "$repo/platform/file_io.cpp" "$repo/identity/idfile.cpp" \
    "$repo/params/parameter_block.cpp" "$repo/params/display.cpp" "$repo/params/settings_file.cpp" \
    "$repo/platform/i18n.cpp" -lcjson -o "$build/parsers_fuzz"
"$build/parsers_fuzz" "$build/parsers-corpus" "$here/corpus/parsers" \
    -dict="$here/parsers.dict" -max_total_time="$seconds" -max_len=2048 -timeout=10 \
    -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/"
echo "run_parsers_fuzz: no crash found in ${seconds} s"
