#!/usr/bin/env bash
# The sensor history's costs against their goals, on SQLite and on PostgreSQL: a send with
# recording (real clock, simulated sensor), the history view with 10^6 records in the store, and
# an export of 10^5 records to CSV (see bench/history/history_bench.cpp).
#
#   bench/history/run_history_bench.sh
#   KIMBX_BENCH_ROUNDS=9 RECORDS=100000 BENCH_BUILD=/tmp/bench bench/history/run_history_bench.sh
#
# Installs PostgreSQL and Qt's driver for it when they are missing, starts a server of its own in
# a temporary folder (Unix socket only, no TCP, trust authentication, as the postgres user when
# run as root) and stops it at the end. Configures a Release build with -DKIMBX_BENCH=ON in
# build/bench (BENCH_BUILD to change it) and builds the benchmark with -j2. Exits 0 when it ran,
# whatever the figures.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${BENCH_BUILD:-$repo/build/bench}"
records="${RECORDS:-1000000}"

source "$repo/scripts/install_missing.sh"
install_missing postgresql libqt6sql6-psql

source "$repo/bench/support/bench_env.sh"
build_benchmarks "$repo" "$build" kimbx_history_bench kimbx_cli
private_settings kimbx_history_bench
export XDG_DATA_HOME="$work/data"

# ---- a PostgreSQL server of our own

source "$repo/bench/support/pg_server.sh"
pg_server_init run_history_bench
echo "== starting PostgreSQL ($pg_bin) in $pg_dir"
pg_server_start
pg createdb -h "$pg_dir/sock" -U postgres kimbx_history
url="postgresql://postgres@/kimbx_history?host=$pg_dir/sock"
# The schema is the database owner's to create, as on a plant's server.
"$build/bin/kimbx" --history "$url" history --migrate >/dev/null

echo
echo "== machine: $(nproc) cores, $(uname -sr), Qt $(qtpaths6 --qt-version 2>/dev/null || echo '?'), $("$pg_bin/postgres" --version)"
out="$work/output.txt"
# The offscreen platform's notes about window hints are left out of the report.
QT_QPA_PLATFORM=offscreen "$build/bin/kimbx_history_bench" --postgres "$url" --records "$records" \
    2> >(grep -v '^This plugin does not support' >&2) | tee "$out"

echo
echo "== summary (send: against the send without its recording; view and export: the goal)"
summary_table "$out" measure measured reference ratio goal
