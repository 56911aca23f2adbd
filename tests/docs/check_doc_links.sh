#!/usr/bin/env bash
# The manual as installed has no broken link: the build is installed into a folder of its own,
# and every relative link of every Markdown page in its documentation folder must name a file
# that was installed (and, with #anchor, a heading of that page).
#
# Usage: check_doc_links.sh BUILD_DIR       (the installation of that build is checked)
#        check_doc_links.sh --folder DOCDIR (an installed documentation folder as it is)
set -euo pipefail
if [[ ${1:-} == --folder ]]; then
    doc=$2
else
    root=$(mktemp -d)
    trap 'rm -rf "$root"' EXIT
    cmake --install "$1" --prefix "$root/usr" >"$root/install.log" 2>&1 || {
        cat "$root/install.log" >&2
        echo "check_doc_links: FAIL: the build cannot be installed" >&2
        exit 1
    }
    doc=$root/usr/share/doc/kimbx-manager
fi
[[ -f $doc/README.md && -f $doc/docs/technician.md ]] || {
    echo "check_doc_links: FAIL: no manual in $doc" >&2
    exit 1
}
python3 - "$doc" <<'PY'
import os, re, sys

doc = sys.argv[1]
link = re.compile(r'\[[^\]]*\]\(([^)\s]+)\)')
failed = False


def anchors(path):
    found = set()
    in_code = False
    for line in open(path, encoding="utf-8"):
        if line.startswith("```"):
            in_code = not in_code
        if in_code or not line.startswith("#"):
            continue
        title = line.lstrip("#").strip().lower()
        slug = re.sub(r"[^\w\- ]", "", title).replace(" ", "-")
        found.add(slug)
    return found


pages = 0
for folder, _, files in os.walk(doc):
    for name in files:
        if not name.endswith(".md"):
            continue
        page = os.path.join(folder, name)
        pages += 1
        text = open(page, encoding="utf-8").read()
        for target in link.findall(text):
            if re.match(r"[a-z]+:", target):
                continue  # a web address or mail
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(folder, path)) if path else page
            shown = os.path.relpath(page, doc) + ": " + target
            if not os.path.isfile(resolved):
                print("check_doc_links: FAIL: %s names no installed file" % shown, file=sys.stderr)
                failed = True
            elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
                print("check_doc_links: FAIL: %s names no heading of that page" % shown,
                      file=sys.stderr)
                failed = True
if pages < 5:
    print("check_doc_links: FAIL: only %d pages in %s" % (pages, doc), file=sys.stderr)
    failed = True
if not os.path.isfile(os.path.join(doc, "examples/eol/plan.ini")):
    print("check_doc_links: FAIL: the example plan is not installed", file=sys.stderr)
    failed = True
sys.exit(1 if failed else 0)
PY
echo "check_doc_links: every link of the installed manual names an installed file"
