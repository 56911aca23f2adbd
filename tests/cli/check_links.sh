#!/usr/bin/env bash
# The command line links no Qt library above QtCore (and QtSql for the history): no Qt Widgets,
# Gui, Charts or OpenGL among the libraries the dynamic loader brings in for it.
set -euo pipefail
program="$1"
libs="$(ldd "$program")"
echo "$libs"
if ! grep -q 'libQt6Core\.so' <<<"$libs"; then
    echo "check_links: $program does not show QtCore; ldd did not list its libraries" >&2
    exit 1
fi
if grep -E 'libQt6(Widgets|Gui|Charts|OpenGL|OpenGLWidgets)\.so' <<<"$libs"; then
    echo "check_links: $program links a Qt library above QtCore" >&2
    exit 1
fi
if grep -q 'not found' <<<"$libs"; then
    echo "check_links: a library of $program is missing" >&2
    exit 1
fi
echo "check_links: QtCore at most"
