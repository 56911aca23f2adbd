#!/usr/bin/env bash
# The manual page kimbx(1) and the manual's page docs/command-line.md name every command that
# `kimbx --help` lists, and every option of each command's help; every environment variable the
# program reads and every fault of the simulated station is in `kimbx --help`, kimbx(1) and
# command-line.md (and, where the window reads it too, in KIMBX-Manager's help and manual page);
# KIMBX-Manager --help and --version answer without a display, and its manual page names every
# option its help lists.
# Usage: check_manual.sh KIMBX SOURCE_DIR KIMBX-MANAGER
set -euo pipefail
kimbx="$1"
src="$2"
manager="$3"
man="$src/packaging/kimbx.1"
md="$src/docs/command-line.md"
failed=0
commands="$("$kimbx" --help | sed -n 's/^  kimbx \([a-z]*\).*/\1/p' | grep -v '^help$' | sort -u)"
[ -n "$commands" ] || { echo "check_manual: kimbx --help lists no command" >&2; exit 1; }
for c in $commands; do
    grep -qE "^\.B (kimbx )?$c( |$)" "$man" || { echo "check_manual: kimbx.1 lacks the command $c"; failed=1; }
    grep -qE "\`(kimbx )?$c[\` ]" "$md" || { echo "check_manual: command-line.md lacks the command $c"; failed=1; }
    # Every long option of the command's help, in both (in the man page with its escaped dashes).
    for o in $("$kimbx" help "$c" | sed -n '1,/^Common options/p' | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
        escaped="$(sed 's/-/\\\\-/g' <<<"$o")"
        grep -qE -- "$escaped" "$man" || { echo "check_manual: kimbx.1 lacks $o of $c"; failed=1; }
        grep -qF -- "$o" "$md" || { echo "check_manual: command-line.md lacks $o of $c"; failed=1; }
    done
done
help="$("$kimbx" --help)"
app_man="$src/packaging/KIMBX-Manager.1"
# The window's help, with no display to be had: it must not need one.
app_help="$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb timeout 20 "$manager" --help)" ||
    { echo "check_manual: KIMBX-Manager --help failed without a display"; exit 1; }
app_version="$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb timeout 20 "$manager" --version)" ||
    { echo "check_manual: KIMBX-Manager --version failed without a display"; exit 1; }
grep -qx "KIMBX-Manager $("$kimbx" --version | sed 's/^kimbx //')" <<<"$app_version" ||
    { echo "check_manual: KIMBX-Manager --version says '$app_version'"; failed=1; }
for o in $(grep -oE -- '(^| )--?[a-z][a-z-]*' <<<"$app_help" | sort -u); do
    escaped="$(sed 's/-/\\\\-/g' <<<"$o")"
    grep -qE -- "$escaped" "$app_man" || { echo "check_manual: KIMBX-Manager.1 lacks $o"; failed=1; }
done
# The environment variables the program reads: those of the command line's own code in kimbx's
# help, kimbx.1 and command-line.md; those of the shared code in KIMBX-Manager's too.
readers="$(cd "$src" && grep -rhoE 'getenv\("KIMBX_[A-Z_]+"' --include='*.cpp' \
    link platform params calibration update identity logger eeprom history station report \
    runtime sim app | sed 's/.*"\(KIMBX_[A-Z_]*\)"/\1/' | sort -u)"
cli_readers="$(cd "$src" && grep -rhoE 'getenv\("KIMBX_[A-Z_]+"' --include='*.cpp' cli |
    sed 's/.*"\(KIMBX_[A-Z_]*\)"/\1/' | sort -u)"
[ -n "$readers" ] || { echo "check_manual: no environment variable found in the sources"; exit 1; }
for v in $readers $cli_readers; do
    grep -q "$v" <<<"$help" || { echo "check_manual: kimbx --help lacks $v"; failed=1; }
    grep -q "$v" "$src/packaging/kimbx.1" || { echo "check_manual: kimbx.1 lacks $v"; failed=1; }
    grep -q "$v" "$md" || { echo "check_manual: command-line.md lacks $v"; failed=1; }
done
for v in $readers; do
    grep -q "$v" <<<"$app_help" || { echo "check_manual: KIMBX-Manager --help lacks $v"; failed=1; }
    grep -q "$v" "$app_man" || { echo "check_manual: KIMBX-Manager.1 lacks $v"; failed=1; }
done
# The faults of the simulated station, as the code that reads KIMBX_SIM_FAULTS knows them.
faults="$(grep -oE 'kind == "[a-z-]+"' "$src/runtime/runtime.cpp" | sed 's/.*"\(.*\)"/\1/' | sort -u)"
[ -n "$faults" ] || { echo "check_manual: no fault of the simulated station found"; exit 1; }
for f in $faults; do
    escaped="$(sed 's/-/\\\\-/g' <<<"$f")"
    grep -qE -- "(^|[ ,])$f(:|,|\)| |$)" <<<"$help" || { echo "check_manual: kimbx --help lacks the fault $f"; failed=1; }
    grep -qE -- "$escaped" "$src/packaging/kimbx.1" || { echo "check_manual: kimbx.1 lacks the fault $f"; failed=1; }
    grep -qF -- "\`$f" "$md" || { echo "check_manual: command-line.md lacks the fault $f"; failed=1; }
done
[ "$failed" -eq 0 ] || exit 1
echo "check_manual: kimbx.1 and command-line.md name every command and option of kimbx --help;"
echo "check_manual: the manual pages, both helps and command-line.md name every environment"
echo "check_manual: variable, fault and KIMBX-Manager option"
