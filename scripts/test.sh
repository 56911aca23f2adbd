#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the normal build, the build with
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer, and the build with
# ThreadSanitizer over every test that starts a thread, plus the catalogue check; then every
# fuzz target for a short, fixed number of executions from its seeds, so that a target that no
# longer builds or crashes at once fails.
set -euo pipefail
cd "$(dirname "$0")/.."
export QT_QPA_PLATFORM=offscreen
# Leaks are found; what the libraries under us keep until the process ends is named, with its
# reason, in tests/sanitizers/lsan.supp.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A race anywhere fails the test; the suppressions name the Qt internals they hide and why.
# Mutex misuse is not reported: the suppressions leave out the lock calls Qt's libraries make
# (QReadWriteLock's, under QSqlDatabase's list of connections), so ThreadSanitizer may see an
# unlock whose lock it did not see.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:report_mutex_bugs=0:second_deadlock_stack=1:suppressions=$PWD/tests/sanitizers/tsan.supp:print_suppressions=0"

for config in release asan; do
    echo "=== $config"
    KIMBX_CONFIG=$config bash scripts/setup.sh
    ctest --test-dir "build/$config" --output-on-failure -j2 --timeout 300
done

# The tests whose code runs threads: the station's ports, the emulated USB chips, the history's
# worker and its server, the stop clicks, the window's history, the end-of-line test and the
# station screen.
echo "=== tsan"
KIMBX_CONFIG=tsan bash scripts/setup.sh
ctest --test-dir build/tsan --output-on-failure -j2 --timeout 300 \
    -R '^(Usb|CliStation|CliEol|StopClick|WindowHistory|History|StationScreen)'

echo "=== fuzz targets"
FUZZ_BUILD_DIR=build/fuzz FUZZ_FRESH=1 FUZZ_SEED=1 bash fuzz/run_fuzz.sh all 20000
