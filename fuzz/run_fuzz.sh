#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UBSan and runs one of them, or each in
# turn, for a number of executions from its seed corpus. Exits non-zero when a target does not
# build, or finds a crash, a leak, a time-out or a broken result (the input is left in the build
# folder's artifacts/).
#
#   fuzz/run_fuzz.sh TARGET [EXECUTIONS]   one target; EXECUTIONS default 100000
#   fuzz/run_fuzz.sh all [EXECUTIONS]      every target in turn, then a table of the results
#   fuzz/run_fuzz.sh list                  the targets
#
#   FUZZ_BUILD_DIR   build folder (default: build-fuzz in the repository); new inputs found go to
#                    its corpus/TARGET, the seeds in fuzz/corpus/TARGET stay as they are
#   FUZZ_CXX         clang++ with libFuzzer (default: clang++-14, else clang++)
#   FUZZ_JOBS        parallel compilations (default 2)
#   FUZZ_FRESH=1     start from the seeds only, without the inputs earlier runs found
#   FUZZ_SEED        libFuzzer's random seed (default: a new one each run)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
build="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"

# target: its libFuzzer source's name is TARGET_fuzz.cpp, its seeds fuzz/corpus/TARGET.
targets=(settings_file idfile catalogue answers history options hex2bin plan)
declare -A max_len=([settings_file]=1024 [idfile]=4096 [catalogue]=20480 [answers]=1024
                    [history]=1024 [options]=512 [hex2bin]=4096 [plan]=2048)
declare -A dict=([settings_file]=settings_file.dict [idfile]=idfile.dict
                 [catalogue]=catalogue.dict [answers]=answers.dict [history]=history.dict
                 [options]=options.dict [hex2bin]=hex2bin.dict [plan]=plan.dict)

# The program's sources the targets reach (one library; each target takes what it needs).
core=(platform/i18n.cpp platform/file_io.cpp platform/ini_file.cpp platform/clock.cpp
      platform/sys.cpp platform/trace.cpp platform/usb_location.cpp
      params/parameter_block.cpp params/display.cpp params/settings_file.cpp params/readout.cpp
      identity/idfile.cpp identity/id_transfer.cpp eeprom/eeprom_access.cpp
      link/adapter.cpp link/frames.cpp link/handshake.cpp link/session.cpp
      update/bootloader.cpp update/hex2bin.cpp
      history/record.cpp history/store.cpp history/stall_guard.cpp
      cli/options.cpp cli/report.cpp
      station/plan.cpp update/update_file.cpp)

usage() {
    sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 2
}

[[ $# -ge 1 ]] || usage
which="$1"
runs="${2:-100000}"
if [[ $which == list ]]; then
    printf '%s\n' "${targets[@]}"
    exit 0
fi
if [[ $which == all ]]; then
    selected=("${targets[@]}")
elif [[ -n ${max_len[$which]+x} ]]; then
    selected=("$which")
else
    echo "run_fuzz: unknown target '$which' (fuzz/run_fuzz.sh list)" >&2
    exit 2
fi
[[ $runs =~ ^[0-9]+$ ]] || { echo "run_fuzz: EXECUTIONS must be a number" >&2; exit 2; }

cxx="${FUZZ_CXX:-}"
if [[ -z $cxx ]]; then
    if command -v clang++-14 >/dev/null 2>&1; then cxx=clang++-14
    elif command -v clang++ >/dev/null 2>&1; then cxx=clang++
    else echo "run_fuzz: clang++ not found (install clang)" >&2; exit 2
    fi
fi
command -v ninja >/dev/null 2>&1 || { echo "run_fuzz: ninja not found (install ninja-build)" >&2; exit 2; }

# ---- build: a ninja file, so that a second run compiles only what changed
mkdir -p "$build"
# Qt's and cJSON's headers as system headers: their warnings are not the program's.
deps_cflags=$(pkg-config --cflags Qt6Core Qt6Sql libcjson | sed 's/-I/-isystem /g')
deps_libs=$(pkg-config --libs Qt6Core Qt6Sql libcjson)
{
    echo "cxx = $cxx"
    echo "cflags = -std=c++20 -g -O2 -fno-omit-frame-pointer -fPIC -Wall -Wextra -Werror" \
         "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
         "-I$repo -DKIMBX_REPO='\"$repo\"' $deps_cflags"
    echo "libs = $deps_libs"
    echo "rule cc"
    echo "  command = \$cxx \$cflags -MMD -MF \$out.d -c \$in -o \$out"
    echo "  depfile = \$out.d"
    echo "  deps = gcc"
    echo "  description = compiling \$in"
    echo "rule lib"
    echo "  command = rm -f \$out && ar crs \$out \$in"
    echo "rule link"
    echo "  command = \$cxx \$cflags -fsanitize=fuzzer \$in -o \$out \$libs"
    echo "  description = linking \$out"
    objects=()
    for source in "${core[@]}"; do
        object="obj/${source%.cpp}.o"
        objects+=("$object")
        echo "build $object: cc $repo/$source"
    done
    echo "build libkimbx_fuzz.a: lib ${objects[*]}"
    for t in "${targets[@]}"; do
        echo "build obj/fuzz/${t}_fuzz.o: cc $here/${t}_fuzz.cpp"
        echo "build ${t}_fuzz: link obj/fuzz/${t}_fuzz.o libkimbx_fuzz.a"
    done
} >"$build/build.ninja.new"
if ! cmp -s "$build/build.ninja.new" "$build/build.ninja" 2>/dev/null; then
    mv "$build/build.ninja.new" "$build/build.ninja"
else
    rm -f "$build/build.ninja.new"
fi
build_targets=()
for t in "${selected[@]}"; do build_targets+=("${t}_fuzz"); done
echo "run_fuzz: building ${build_targets[*]} with $cxx in $build"
if ! ninja -C "$build" -j "${FUZZ_JOBS:-2}" "${build_targets[@]}"; then
    echo "run_fuzz: FAILED: the targets do not build" >&2
    exit 1
fi

# ---- run
# Leaks count as findings; the test suite's own sanitizer settings do not apply here.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/artifacts"
results=()
failed=0
for t in "${selected[@]}"; do
    work="$build/corpus/$t"
    [[ ${FUZZ_FRESH:-0} == 1 ]] && rm -rf "$work"
    mkdir -p "$work"
    options=(-runs="$runs" -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=2048
             -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-")
    [[ -n ${dict[$t]} ]] && options+=(-dict="$here/${dict[$t]}")
    [[ -n ${FUZZ_SEED:-} ]] && options+=(-seed="$FUZZ_SEED")
    log="$build/$t.log"
    echo "run_fuzz: $t, $runs executions (log: $log)"
    start=$(date +%s%N)
    echo 0 >"$build/$t.status"
    # The run's processor time as well: the machine may be shared, the figure per core is not.
    TIMEFORMAT='%U %S'
    cpu=$( { time { "$build/${t}_fuzz" "${options[@]}" "$work" "$here/corpus/$t" >"$log" 2>&1 ||
                    echo $? >"$build/$t.status"; }; } 2>&1)
    status=$(cat "$build/$t.status")
    cpu_ms=$(awk -v t="$cpu" 'BEGIN { split(t, a, " "); printf "%d", (a[1] + a[2]) * 1000 }')
    ms=$((($(date +%s%N) - start) / 1000000))
    seconds=$((ms / 1000))
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    # Executions per second of the whole run, start-up and seed corpus included.
    rate=$((${executed:-0} * 1000 / (ms > 0 ? ms : 1)))
    cpu_rate=$((${executed:-0} * 1000 / (cpu_ms > 0 ? cpu_ms : 1)))
    edges=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    features=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    if [[ $status -eq 0 ]]; then
        result="no finding"
    else
        result="FAILED (exit $status)"
        failed=1
        grep -E '^==[0-9]+==ERROR|^SUMMARY|runtime error|Test unit written|deadly signal' "$log" \
            | head -8 >&2 || true
    fi
    results+=("$(printf '%-14s %12s %9s %9s %7s %7s %8d s  %s' "$t" "${executed:-?}" \
        "$rate" "$cpu_rate" "${edges:-?}" "${features:-?}" "$seconds" "$result")")
done

# exec/s: per second of the run; per CPU s: per second of processor time (one core).
printf '%-14s %12s %9s %9s %7s %7s %10s  %s\n' target executions exec/s 'per CPU s' cov ft \
    time result
printf '%s\n' "${results[@]}"
exit $failed
