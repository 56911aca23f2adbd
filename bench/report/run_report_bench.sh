#!/usr/bin/env bash
# 1,000 certificates from a store: builds kimbx_report_bench (Release, -DKIMBX_BENCH=ON,
# BENCH_BUILD or build/bench, -j2), writes COUNT (default 1000) end-of-line test records of one
# lot into a SQLite history in a private folder, and times reading them by their lot and making
# each one's certificate (PDF/A and JSON).
#
#   bash bench/report/run_report_bench.sh
#   COUNT=200 BENCH_BUILD=/tmp/bench bash bench/report/run_report_bench.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${BENCH_BUILD:-$repo/build/bench}"
source "$repo/bench/support/bench_env.sh"
build_benchmarks "$repo" "$build" kimbx_report_bench
private_settings report_bench
export XDG_DATA_HOME="$work/data"
"$build/bin/kimbx_report_bench" "$work" "${COUNT:-1000}"
