#!/usr/bin/env bash
# The end-of-line test through an outage of the plant's server: a lot of 8 slots x 100 units
# (UNITS runs of `kimbx test --port all` with the example plan, each on eight fresh blank units,
# on the virtual clock) against a PostgreSQL server of its own that is stopped from the run
# STOP_AT to the run START_AT. Afterwards it counts on the server: the test records of the lot
# (goal: one per unit, 800, each once), the units lost (goal 0) and the IDs written to more than
# one unit (goal 0), and the records and seconds of the runs.
#
#   bench/station/run_eol_outage_bench.sh
#   UNITS=100 STOP_AT=40 START_AT=60 BENCH_BUILD=/tmp/bench bench/station/run_eol_outage_bench.sh
#
# Installs PostgreSQL and Qt's driver for it when they are missing, starts the server in a
# temporary folder (Unix socket only, trust authentication, as the postgres user when run as
# root) and stops it at the end. Builds kimbx (Release, -j2) in build/bench. Exits 0 when the
# goals hold, 1 when one does not.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${BENCH_BUILD:-$repo/build/bench}"
units="${UNITS:-100}"
stop_at="${STOP_AT:-40}"
start_at="${START_AT:-60}"
slots=8

source "$repo/scripts/install_missing.sh"
install_missing postgresql libqt6sql6-psql python3

source "$repo/bench/support/bench_env.sh"
build_benchmarks "$repo" "$build" kimbx_cli catalogue
private_settings kimbx_eol_outage_bench
kimbx="$build/bin/kimbx"

source "$repo/bench/support/pg_server.sh"
pg_server_init run_eol_outage_bench
pg_server_start
pg createdb -h "$pg_dir/sock" -U postgres kimbx_history
url="postgresql://postgres@/kimbx_history?host=$pg_dir/sock"
"$kimbx" --history "$url" history --migrate >/dev/null

cp "$repo/examples/eol/"* "$work/"
# The example plan with an ID file of 1000 IDs, enough for the lot.
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
ids = [{"ID": 10000 + k, "TYP": "KIMB-X 30", "LEGENDE": "Bench", "TK": 90 + k % 40} for k in range(1000)]
json.dump({"DATE": "2026-12-14", "IDS": ids}, open(work + "/ids.json", "w"), indent=1)
plan = open(work + "/plan.ini").read().replace("ids=4660-4999", "ids=10000-10999")
open(work + "/plan.ini", "w").write(plan)
PY
export XDG_DATA_HOME="$work/data" KIMBX_CLOCK=virtual KIMBX_SIM_ADAPTERS="$slots" \
    KIMBX_SIM_FIRMWARE=1.2
unset KIMBX_SIM_FAULTS KIMBX_HISTORY KIMBX_ADAPTER
lot="BENCH-OUTAGE"
echo "== $units runs of $slots units, the server stopped from run $stop_at to run $start_at"
started=$(date +%s.%N)
for ((i = 1; i <= units; ++i)); do
    ((i == stop_at)) && { pg_server_stop; echo "   run $i: the server is stopped"; }
    ((i == start_at)) && { pg_server_start; echo "   run $i: the server runs again"; }
    code=0
    "$kimbx" --sim --reset-sim --port all --json --lot "$lot" --history "$url" \
        test "$work/plan.ini" >"$work/run-$i.json" 2>"$work/run-$i.err" || code=$?
    # 0: every unit passed; 1: some ended in ERROR (their IDs could not be reserved).
    if ((code > 1)); then
        echo "run_eol_outage_bench: run $i exited with $code:" >&2
        tail -5 "$work/run-$i.err" >&2
        exit 1
    fi
done
ended=$(date +%s.%N)
# One more run's start pushes what the last runs spooled (none when the server was back in time).
"$kimbx" --sim --reset-sim --port sim-1 --lot "$lot-push" --history "$url" \
    test "$work/plan.ini" >/dev/null 2>&1 || true

"$kimbx" --history "$url" history --lot "$lot" --json >"$work/records.json"
python3 - "$work" "$units" "$slots" "$(awk -v a="$started" -v b="$ended" 'BEGIN { print b - a }')" <<'PY'
import json, sys, glob, collections
work, runs, slots, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
records = json.load(open(work + "/records.json"))
tests = [r for r in records if r["operation"] == "test"]
ids = collections.Counter(r["id"] for r in tests)
units = runs * slots
verdicts = collections.Counter(r["result"] for r in tests)
# Every ID an ID transfer wrote (ok), by how many units it went to.
written = collections.Counter(r["after"]["id"] for r in records
                              if r["operation"] == "id-transfer" and r["result"] == "ok")
shown = collections.Counter()
for f in glob.glob(work + "/run-*.json"):
    for line in open(f):
        o = json.loads(line)
        if "verdict" in o:
            shown[o["verdict"]] += 1
twice = sum(1 for n in written.values() if n > 1)
print(f"units tested            {units}")
print(f"verdicts shown          " + ", ".join(f"{k} {v}" for k, v in sorted(shown.items())))
print(f"test records on server  {len(tests)} ({len(ids)} distinct, "
      + ", ".join(f"{k} {v}" for k, v in sorted(verdicts.items())) + ")")
print(f"records twice           {sum(1 for n in ids.values() if n > 1)}")
print(f"units lost              {units - len(ids)}")
print(f"IDs written             {sum(written.values())} ({len(written)} distinct)")
print(f"IDs written twice       {twice}")
print(f"records of the lot      {len(records)}")
print(f"wall time of the runs   {seconds:.1f} s ({seconds / runs:.2f} s per run of {slots})")
ok = len(tests) == units and len(ids) == units and twice == 0
sys.exit(0 if ok else 1)
PY
