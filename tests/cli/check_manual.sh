#!/usr/bin/env bash
# The manual page kimbx(1) and the manual's page docs/command-line.md name every command that
# `kimbx --help` lists, and every option of each command's help.
# Usage: check_manual.sh KIMBX SOURCE_DIR
set -euo pipefail
kimbx="$1"
src="$2"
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
[ "$failed" -eq 0 ] || exit 1
echo "check_manual: kimbx.1 and command-line.md name every command and option of kimbx --help"
