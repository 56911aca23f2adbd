#!/usr/bin/env python3
"""Runs the walk-through of docs/command-line.md as written and compares its outputs.

Every indented code block of the page whose first line starts with "$ " is a step of the
walk-through: its "$ " lines (with "\\" continuations) are run in page order in one shell (the
working folder and every variable carry over, as in a reader's terminal), in a fresh HOME, with
the built kimbx first in PATH and the simulated line on the virtual clock. Every step must end
with exit code 0 (a step that may fail shows it, `|| echo ...`). The lines below a command are
the output the page promises on standard output. They are compared with what the command
printed, after both sides are masked alike: times, durations, record and lot IDs, the host and
the user, and the sensor IDs an end-of-line test hands out. A line "..." stands for any number
of lines left out; a station prints each unit as it ends, so the units of one run may come in
any order. A record or lot ID that the page shows in an output and uses in a later command is
replaced there by the one the run printed at that place, as a reader copies it from the screen.
The one line that sets `examples=` is given the source folder's examples/.

Usage: check_walkthrough.py BIN_DIR SOURCE_DIR [--keep]
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

bin_dir, src = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
keep = "--keep" in sys.argv[3:]
page = os.path.join(src, "docs", "command-line.md")

UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
LOT = re.compile(r"\b\d{8}-\d{6}-[0-9a-f]{8}\b")
TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")
HISTORY_LINE = re.compile(r"^(<time>  \d+  \S+\s+\S+\s+)(\S+)  (\S+)(  kimbx )")


UNIT = re.compile(r'^(port \d+  serial |\{"port":)')


def mask(line):
    line = UUID.sub("<id>", line)
    line = LOT.sub("<lot>", line)
    line = TIME.sub("<time>", line)
    line = HISTORY_LINE.sub(r"\1<host>  <user>\4", line)
    line = re.sub(r"\b\d+(\.\d+)? s\b", "<t> s", line)
    line = re.sub(r'"(seconds|wall_seconds)":\d+(\.\d+)?', r'"\1":<t>', line)
    # The IDs an end-of-line test hands out go to the units in the order they ask for them.
    line = re.sub(r"  sensor \d+  (PASS|FAIL|ERROR|ABORTED)", r"  sensor <n>  \1", line)
    line = re.sub(r"/\d+-<id>\.(pdf|json)$", r"/<n>-<id>.\1", line)
    return line.rstrip()


def items(lines):
    """Lines grouped: a line that is not indented with the indented lines below it."""
    grouped = []
    for line in lines:
        if line.startswith("    ") and grouped and grouped[-1] != ["..."]:
            grouped[-1].append(line)
        else:
            grouped.append([line])
    return grouped


def group_matches(want, got, ids, pair):
    """The page's group against the run's: in order, an indented "..." for lines left out."""
    pos = 0
    gap = False
    pairs = []
    for line in want:
        if line.strip() == "...":
            gap = True
            continue
        masked = mask(line)
        end = len(got) if gap else min(pos + 1, len(got))
        hit = next((k for k in range(pos, end) if mask(got[k]) == masked), None)
        if hit is None:
            return False
        pairs.append((line, got[hit]))
        pos = hit + 1
        gap = False
    if not gap and pos < len(got):
        return False
    if pair:
        for line, actual in pairs:
            for pattern in (UUID, LOT):
                for a, b in zip(pattern.findall(line), pattern.findall(actual)):
                    ids[a] = b
    return True


def compare(expected, actual, ids):
    """None when the output matches, else the reason; pairs the page's IDs with the run's.

    The page's groups must come in the run's order, a "..." standing for any groups left out;
    but a station prints each unit as it ends, so a run of units (port lines) may come in any
    order: each unit the page shows must be one of the run's."""
    want, got = items(expected), items(actual)
    pos = 0
    gap = False
    i = 0
    while i < len(want):
        if want[i] == ["..."]:
            gap = True
            i += 1
            continue
        if UNIT.match(want[i][0]):
            units = []
            more = False
            while i < len(want) and (want[i] == ["..."] or UNIT.match(want[i][0])):
                if want[i] == ["..."]:
                    more = True
                else:
                    units.append(want[i])
                i += 1
            start = pos
            while pos < len(got) and UNIT.match(got[pos][0]):
                pos += 1
            run = got[start:pos]
            for unit in units:
                hit = next((g for g in run if group_matches(unit, g, ids, False)), None)
                if hit is None:
                    return "no unit of the run is, with the lines below it, %s\n      the run's units: %s" % (
                        "\n          ".join(unit), "\n          ".join(l for g in run for l in g))
                group_matches(unit, hit, ids, True)
                run.remove(hit)
            if run and not more:
                return "the run has units the page does not show, such as %r" % run[0][0]
            gap = False
            continue
        end = len(got) if gap else min(pos + 1, len(got))
        hit = next((k for k in range(pos, end) if group_matches(want[i], got[k], ids, False)), None)
        if hit is None:
            shown = "\n          ".join(got[pos]) if pos < len(got) else "(no more output)"
            return "expected %s\n      got %s" % ("\n          ".join(want[i]), shown)
        group_matches(want[i], got[hit], ids, True)
        pos = hit + 1
        gap = False
        i += 1
    if not gap and pos < len(got):
        return "more output than the page shows, from %r" % got[pos][0]
    return None


def steps():
    """(command, expected lines) in page order."""
    lines = open(page, encoding="utf-8").read().split("\n")
    found = []
    i = 0
    in_fence = False
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            in_fence = not in_fence
        if in_fence or not re.match(r"^ {4,}\$ ", line):
            i += 1
            continue
        indent = len(line) - len(line.lstrip(" "))
        block = []
        while i < len(lines) and (lines[i].startswith(" " * indent) or not lines[i].strip()):
            block.append(lines[i][indent:])
            i += 1
        while block and not block[-1].strip():
            block.pop()
        j = 0
        while j < len(block):
            if not block[j].startswith("$ "):
                j += 1
                continue
            command = block[j][2:]
            while command.endswith("\\") and j + 1 < len(block):
                j += 1
                command = command[:-1] + " " + block[j].strip()
            j += 1
            expected = []
            while j < len(block) and not block[j].startswith("$ "):
                expected.append(block[j])
                j += 1
            while expected and not expected[-1].strip():
                expected.pop()
            found.append((command, expected))
    return found


def main():
    work = tempfile.mkdtemp(prefix="kimbx-walkthrough-")
    home = os.path.join(work, "home")
    os.mkdir(home)
    env = {
        "HOME": home,
        "PATH": bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
        "KIMBX_CLOCK": "virtual",
        "LANG": "C.UTF-8",
        "TZ": "UTC",
        "XDG_RUNTIME_DIR": work,
    }
    all_steps = steps()
    if len(all_steps) < 10:
        print("check_walkthrough: FAIL: only %d steps found in %s" % (len(all_steps), page))
        return 1
    # One shell for the whole walk-through, as a reader has one terminal.
    shell = subprocess.Popen(["bash", "--noprofile", "--norc"], cwd=home, env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    failed = 0
    ids = {}
    for number, (command, expected) in enumerate(all_steps, 1):
        if re.match(r"^examples=", command):
            command = "examples=" + shlex.quote(os.path.join(src, "examples"))
        for page_id, run_id in ids.items():
            command = command.replace(page_id, run_id)
        out, err, rc = (os.path.join(work, "%s-%d" % (kind, number)) for kind in ("out", "err", "rc"))
        shell.stdin.write(("{ %s\n} >%s 2>%s </dev/null; echo $? >%s.part && mv %s.part %s\n"
                           % (command, shlex.quote(out), shlex.quote(err), shlex.quote(rc),
                              shlex.quote(rc), shlex.quote(rc))).encode())
        shell.stdin.flush()
        waited = 0.0
        while not os.path.exists(rc) and shell.poll() is None and waited < 600:
            time.sleep(0.05)
            waited += 0.05
        if not os.path.exists(rc):
            print("step %d: $ %s\n  FAIL: did not end" % (number, command))
            failed += 1
            break
        code = int(open(rc).read().strip() or "255")
        actual = open(out, encoding="utf-8", errors="replace").read().split("\n")
        if actual and actual[-1] == "":
            actual.pop()
        problem = compare(expected, actual, ids)
        if problem is None and code != 0:
            problem = "exit code %d (a step that may fail says so on the page)" % code
        print("step %d: $ %s  (exit %d)" % (number, command, code))
        if problem:
            failed += 1
            print("  FAIL: " + problem)
            print("  its output:\n" + "\n".join("    " + l for l in actual))
            lines = open(err, encoding="utf-8", errors="replace").read().strip().split("\n")
            print("  its standard error:\n" + "\n".join("    " + l for l in lines[-15:]))
    shell.stdin.close()
    shell.wait(timeout=60)
    if keep:
        print("check_walkthrough: kept " + work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    if failed:
        print("check_walkthrough: FAIL: %d of %d steps differ from %s" % (failed, len(all_steps), page))
        return 1
    print("check_walkthrough: the %d steps of %s give its outputs" % (len(all_steps), page))
    return 0


sys.exit(main())
