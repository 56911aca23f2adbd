#!/usr/bin/env bash
# A production station: `kimbx --port all update`, `kimbx --port all write` and the end-of-line
# test of the example plan (`kimbx --port all test`, blank units with older firmware) on N = 1, 2,
# 4 and 8 simulated adapters (KIMBX_SIM_ADAPTERS) on the real clock, each as a whole process. For each
# N: the median wall time of RUNS runs (default 3) against the wall time of one adapter, and the
# processor time (user + system) per port against one adapter's. Goal: eight sensors in at most
# 1.05x the wall time of one, and no more processor time per port than with one.
#
# Configures a Release build in build/bench (or BENCH_BUILD) and builds kimbx with -j2. Every run
# records into a history of its own. Exits 0 when every run succeeded, whatever the figures.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${BENCH_BUILD:-$repo/build/bench}"
runs="${RUNS:-3}"
counts=(${COUNTS:-1 2 4 8})
commands=(${COMMANDS:-update write test})

for tool in cmake ninja awk; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "run_station_bench: $tool not found (bash scripts/setup.sh installs it)" >&2; exit 2; }
done

echo "== building kimbx in $build"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIMBX_TESTS=OFF >/dev/null
ninja -C "$build" -j2 kimbx_cli catalogue
kimbx="$build/bin/kimbx"

work="$(mktemp -d "${TMPDIR:-/tmp}/kimbx_station_bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config"
unset KIMBX_TRACE KIMBX_CLOCK KIMBX_ADAPTER KIMBX_SIM_FAULTS KIMBX_SIM_EEPROM KIMBX_HISTORY
cp "$repo/tests/update/data/kimb_firmware.hex" "$work/kimb_firmware.hex"
mkdir "$work/eol"
cp "$repo/examples/eol/"* "$work/eol/"

# The approved settings: the simulated sensor's, with one field changed.
XDG_DATA_HOME="$work/setup" KIMBX_CLOCK=virtual "$kimbx" --sim read --save "$work/golden.ini" \
    >/dev/null 2>&1
sed -i 's/^ucZyklen=.*/ucZyklen=5/' "$work/golden.ini"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A wall cpu
for command in "${commands[@]}"; do
    case "$command" in
    update) args=(update "$work/kimb_firmware.hex") ;;
    write) args=(write "$work/golden.ini") ;;
    test) args=(--reset-sim test "$work/eol/plan.ini") ;;
    *) echo "run_station_bench: unknown command $command" >&2; exit 2 ;;
    esac
    for n in "${counts[@]}"; do
        walls=() cpus=()
        for ((i = 0; i < runs; ++i)); do
            run="$work/run-$command-$n-$i"
            mkdir -p "$run"
            TIMEFORMAT='%R %U %S'
            {
                time XDG_DATA_HOME="$run/data" KIMBX_SIM_ADAPTERS="$n" KIMBX_SIM_FIRMWARE=1.2 \
                    "$kimbx" --sim --port all "${args[@]}" >"$run/out" 2>"$run/err"
            } 2>"$run/time" || {
                echo "run_station_bench: kimbx --port all ${args[*]} failed with $n adapters:" >&2
                tail -5 "$run/err" >&2
                exit 1
            }
            read -r real user sys <"$run/time"
            ok="$(grep -c '  ok  \|  PASS  ' "$run/out" || true)"
            if [ "$ok" != "$n" ]; then
                echo "run_station_bench: $ok of $n units ok" >&2
                exit 1
            fi
            walls+=("$real")
            cpus+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')")
            echo "   $command N=$n run $((i + 1)): wall ${real} s, cpu $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') s"
        done
        wall[$command,$n]="$(printf '%s\n' "${walls[@]}" | median)"
        cpu[$command,$n]="$(printf '%s\n' "${cpus[@]}" | median)"
    done
done

echo
printf '| %-7s | %2s | %-12s | %-14s | %-12s | %-14s | %-14s |\n' "command" "N" "wall (median)" \
    "wall / one's" "cpu (median)" "cpu per port" "per port / one's"
printf '|---------|----|---------------|----------------|--------------|----------------|------------------|\n'
for command in "${commands[@]}"; do
    one_wall="${wall[$command,${counts[0]}]}"
    one_cpu="$(awk -v c="${cpu[$command,${counts[0]}]}" -v n="${counts[0]}" 'BEGIN { print c / n }')"
    for n in "${counts[@]}"; do
        awk -v cmd="$command" -v n="$n" -v w="${wall[$command,$n]}" -v c="${cpu[$command,$n]}" \
            -v w1="$one_wall" -v c1="$one_cpu" 'BEGIN {
            printf "| %-7s | %2d | %10.2f s | %14.4f | %10.3f s | %12.4f s | %16.3f |\n",
                cmd, n, w, w / w1, c, c / n, (c / n) / c1 }'
    done
done
