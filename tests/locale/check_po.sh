#!/usr/bin/env bash
# Checks the English message catalogue: msgfmt accepts it, the header carries the
# required fields, it holds every one of the 241 translations of baseline.po unchanged
# and any number of added ones (none fuzzy or untranslated), placeholders and line-break
# structure match, and a few fixed texts are exact.
#
# Usage: check_po.sh [path/to/default.po]
set -euo pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
po=${1:-"$script_dir/../../locale/en/LC_MESSAGES/default.po"}
baseline="$script_dir/baseline.po"
expected=241 # the entries of baseline.po

fail() {
    echo "check_po: FAIL: $*" >&2
    exit 1
}

[[ -f $po ]] || fail "catalogue not found: $po"
for tool in msgfmt python3; do
    command -v "$tool" >/dev/null 2>&1 || fail "required tool not found: $tool"
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mo=$tmp/default.mo

# 1. Syntax, format strings, header and domain checks.
if ! LC_ALL=C msgfmt --check -o "$mo" "$po" 2>"$tmp/check.log"; then
    cat "$tmp/check.log" >&2
    fail "msgfmt --check rejected $po"
fi

# 2. Counts. msgfmt prints e.g. "241 translated messages." or
#    "239 translated messages, 1 fuzzy translation, 1 untranslated message."
stats=$(LC_ALL=C msgfmt --statistics -o /dev/null "$po" 2>&1)
translated=$(sed -n 's/^\([0-9][0-9]*\) translated message.*/\1/p' <<<"$stats")
fuzzy=$(sed -n 's/.* \([0-9][0-9]*\) fuzzy translation.*/\1/p' <<<"$stats")
untranslated=$(sed -n 's/.* \([0-9][0-9]*\) untranslated message.*/\1/p' <<<"$stats")
translated=${translated:-0} fuzzy=${fuzzy:-0} untranslated=${untranslated:-0}
if [[ $translated -lt $expected || $fuzzy -ne 0 || $untranslated -ne 0 ]]; then
    fail "expected at least $expected translated, 0 fuzzy, 0 untranslated; msgfmt says: $stats"
fi
base_mo=$tmp/baseline.mo
LC_ALL=C msgfmt -o "$base_mo" "$baseline" || fail "msgfmt rejected $baseline"

# 3. Contents of the compiled catalogue.
python3 - "$mo" "$expected" "$base_mo" <<'PY'
import re
import struct
import sys

mo_path, expected, base_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
errors = []


# Minimal MO reader (magic 0x950412de, revision 0).
def read_mo(path):
    data = open(path, "rb").read()
    if data[:4] == b"\xde\x12\x04\x95":
        endian = "<"
    elif data[:4] == b"\x95\x04\x12\xde":
        endian = ">"
    else:
        sys.exit("check_po: FAIL: not a GNU MO file: " + path)
    magic, revision, count, ids_at, strs_at = struct.unpack(endian + "5I", data[:20])
    if revision != 0:
        errors.append("MO revision is %d, expected 0" % revision)
    entries = {}
    for n in range(count):
        length, offset = struct.unpack(endian + "2I", data[ids_at + 8 * n:ids_at + 8 * n + 8])
        msgid = data[offset:offset + length].decode("utf-8")
        length, offset = struct.unpack(endian + "2I", data[strs_at + 8 * n:strs_at + 8 * n + 8])
        entries[msgid] = data[offset:offset + length].decode("utf-8")
    return entries


catalogue = read_mo(mo_path)
baseline = read_mo(base_path)
baseline.pop("", None)

header = catalogue.pop("", None)
if header is None:
    errors.append("no header entry")
else:
    for field in (
        "Project-Id-Version: KIMBX",
        "Language: en",
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=UTF-8",
        "Content-Transfer-Encoding: 8bit",
        "X-Poedit-KeywordsList: _;gettext;gettext_noop",
        "X-Poedit-SourceCharset: iso-8859-1",
    ):
        if field not in header.split("\n"):
            errors.append("header lacks %r" % field)

if len(baseline) != expected:
    errors.append("%d translations in the baseline, expected %d" % (len(baseline), expected))
# Every entry the catalogue had stays, with its translation.
for msgid, msgstr in baseline.items():
    if catalogue.get(msgid) != msgstr:
        errors.append("entry %r changed or lost: %r" % (msgid, catalogue.get(msgid)))

# Every translation keeps the printf conversions (same order) and the
# leading/trailing line breaks of its id.
conversion = re.compile(r"%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|L|z|j|t)?[diouxXeEfgGcsp%]")
for msgid, msgstr in catalogue.items():
    if not msgstr:
        errors.append("empty translation for %r" % msgid)
    if conversion.findall(msgid) != conversion.findall(msgstr):
        errors.append("placeholders differ: %r -> %r" % (msgid, msgstr))
    for edge in (str.startswith, str.endswith):
        if edge(msgid, "\n") != edge(msgstr, "\n"):
            errors.append("line-break structure differs: %r -> %r" % (msgid, msgstr))

# Fixed translations that must be exact (trailing blanks and accelerators included).
required = [
    ("Kalibrieren", "calibrate "),
    ("Trennen", "&Disconnect"),
    ("Aufsteigend", "ascending "),
    ("Absteigend", "descending "),
    ("Bandkantenregelung", "Tape edge regulation"),
    ("Ansoluter Maximalwert", "Absolute maximum value"),
    ("Abtastrate in Sekunden", "Abbot branch rate in seconds"),
    ("ABBRUCH des Updatevorganges!", "DEMOLITION of the update process!"),
    ("%d Ports gefunden:", "%d Ports found:"),
    ("Block %d von %d", "Block %d from %d"),
    ("Ein", "on"),
    ("Aus", "Off"),
    ("Programmierung erfolgreich!\nBitte neu verbinden!",
     "Programming successfully! \nPlease, anew connect!"),
    ("KIMB(X)-Manager V", "KIMB(X)-Manager V"),
]
for msgid, want in required:
    got = catalogue.get(msgid)
    if got != want:
        errors.append("%r: expected %r, got %r" % (msgid, want, got))

# Texts that must have no entry (they are shown in German).
for msgid in ("Block ok", "Update: %d", "RefMin   :"):
    if msgid in catalogue:
        errors.append("%r must not have an entry" % msgid)

if errors:
    for error in errors:
        print("check_po: FAIL: " + error, file=sys.stderr)
    sys.exit(1)
PY

echo "check_po: OK: $po ($translated translated, $fuzzy fuzzy, $untranslated untranslated)"
