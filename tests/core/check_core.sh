#!/usr/bin/env bash
# The core folders hold no window: no form, no header of Qt Widgets, Qt Gui, Qt Charts or
# OpenGL, and nothing of the front ends (app/, cli/, the forms' generated ui_*.h headers).
# Usage: check_core.sh SOURCE_DIR QT_INCLUDE_DIR FOLDER...
set -euo pipefail
src="$1"
qt="$2"
shift 2
# CHECK_CORE_MODULES names the modules instead: the documents' folder may draw on QtGui's PDF
# writer, and nothing above it.
modules="${CHECK_CORE_MODULES:-QtWidgets QtGui QtCharts QtOpenGL QtOpenGLWidgets}"

# Every header of those modules, as it may be named in an include: <QWidget>, <qwidget.h>.
names="$(mktemp)"
trap 'rm -f "$names"' EXIT
for m in $modules; do
    [ -d "$qt/$m" ] || continue
    find "$qt/$m" -maxdepth 1 -type f -printf '<%f>\n"%f"\n'
done >"$names"
if [ ! -s "$names" ]; then
    echo "check_core: no Qt Widgets headers under $qt" >&2
    exit 1
fi

failed=0
for folder in "$@"; do
    dir="$src/$folder"
    if [ ! -d "$dir" ]; then
        echo "check_core: no folder $dir" >&2
        failed=1
        continue
    fi
    while IFS= read -r form; do
        echo "check_core: ${form#"$src"/}: a form in a core folder"
        failed=1
    done < <(find "$dir" -name '*.ui')
    # Every include line of the folder's sources, as "path:line:text".
    includes="$(find "$dir" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 |
        xargs -0 -r grep -HnE '^[[:space:]]*#[[:space:]]*include' || true)"
    [ -n "$includes" ] || continue
    bad="$( (grep -F -f "$names" <<<"$includes" || true)
            (grep -E "[<\"]($(tr ' ' '|' <<<"$modules"))[/>\"]" <<<"$includes" || true)
            (grep -E '"(app|cli)/|"ui_' <<<"$includes" || true))"
    if [ -n "$bad" ]; then
        sort -u <<<"$bad" | sed "s|^$src/|check_core: |"
        failed=1
    fi
done
if [ "$failed" -ne 0 ]; then
    echo "check_core: a core folder holds window code; windows belong to app/" >&2
    exit 1
fi
echo "check_core: $* hold no window code"
