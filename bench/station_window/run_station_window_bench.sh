#!/usr/bin/env bash
# The station screen's answer during a lot: builds station_window_bench (Release,
# -DKIMBX_BENCH=ON, BENCH_BUILD or build/bench, -j2) and runs the example plan on eight simulated
# units (KIMBX_SIM_ADAPTERS=8, older factory firmware so that every unit is updated) on the real
# clock, offscreen, RUNS times (default 3). Goal: no round of the event loop above 100 ms.
#
#   bash bench/station_window/run_station_window_bench.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${BENCH_BUILD:-$repo/build/bench}"
source "$repo/bench/support/bench_env.sh"
build_benchmarks "$repo" "$build" station_window_bench catalogue
private_settings station_window_bench
export XDG_DATA_HOME="$work/data"
export QT_QPA_PLATFORM=offscreen KIMBX_ADAPTER=sim KIMBX_SIM_ADAPTERS="${ADAPTERS:-8}"
export KIMBX_SIM_FIRMWARE=1.2 KIMBX_SIM_EEPROM="$work/sim.eeprom"
unset KIMBX_SIM_FAULTS KIMBX_HISTORY KIMBX_CLOCK
cp -r "$repo/examples/eol" "$work/eol"
for ((i = 1; i <= ${RUNS:-3}; ++i)); do
    rm -f "$work"/sim*.eeprom
    echo "== run $i"
    "$build/bin/station_window_bench" "$work/eol/plan.ini" "$work/history-$i.sqlite"
done
