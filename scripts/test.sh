#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the normal build and the build with
# AddressSanitizer and UndefinedBehaviorSanitizer, plus the catalogue check.
set -euo pipefail
cd "$(dirname "$0")/.."
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

for config in release asan; do
    echo "=== $config"
    KIMBX_CONFIG=$config bash scripts/setup.sh
    ctest --test-dir "build/$config" --output-on-failure -j2 --timeout 300
done
