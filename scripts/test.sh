#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the normal build and the build with
# AddressSanitizer and UndefinedBehaviorSanitizer, plus the catalogue check; then every fuzz
# target for a short, fixed number of executions from its seeds, so that a target that no
# longer builds or crashes at once fails.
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

echo "=== fuzz targets"
FUZZ_BUILD_DIR=build/fuzz FUZZ_FRESH=1 FUZZ_SEED=1 bash fuzz/run_fuzz.sh all 20000
