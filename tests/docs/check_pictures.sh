#!/usr/bin/env bash
# Every picture that the README and the manual in docs/ show is one that the screenshot program
# makes: it is run into a folder of its own, and each picture named must come out of it.
#
# Usage: check_pictures.sh path/to/kimbx_screenshots path/to/repository
set -euo pipefail
program=$1
repo=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

KIMBX_SCREENSHOTS=$out "$program" >"$out/run.log" 2>&1 || {
    cat "$out/run.log" >&2
    echo "check_pictures: FAIL: the screenshot program failed" >&2
    exit 1
}
failed=0
named=0
while IFS=: read -r page picture; do
    named=$((named + 1))
    case $picture in
    images/*.png | docs/images/*.png) ;;
    *)
        echo "check_pictures: FAIL: $page shows $picture, which is not in docs/images" >&2
        failed=1
        continue
        ;;
    esac
    name=$(basename "$picture")
    if [[ ! -s $out/$name ]]; then
        echo "check_pictures: FAIL: $page shows $picture, which the screenshot program does not make" >&2
        failed=1
    fi
done < <(cd "$repo" && grep -oE '!\[[^]]*\]\([^)]+\)' README.md docs/*.md |
    sed -E 's/^([^:]+):!\[[^]]*\]\(([^) ]+).*$/\1:\2/')
if [[ $named -eq 0 ]]; then
    echo "check_pictures: FAIL: the manual shows no picture" >&2
    failed=1
fi
exit $failed
