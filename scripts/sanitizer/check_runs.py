#!/usr/bin/env python3
"""Fails when a test that CTest counts as passed did not run to its end. Under the sanitizers a
report can end a process with status 0 (the stage keeps reports from changing the exit status), and
then CTest counts a test whose later assertions never ran. Each runner closes its output with a line
of its own and prints none of its own lines after it; a passed test whose runner's last line is not
that closing line was cut short. Other processes of the test (a bus, a web process, a display) share
the output and may print after the runner ended: only the runner's own lines are read.
  - GoogleTest (a command with a gtest filter, or a program built with GoogleTest): its summary
    "[==========] N tests from M test suites ran." followed only by what gtest prints after it when
    nothing failed ("[  PASSED  ] N tests." with N > 0, the skipped tests, the count of disabled ones);
    every "[==========] Running N tests" before it ended by a summary of its own (a gtest program the
    test runs, or a first run of a wrapper, is not closed by another's summary),
  - the scenario scripts run by tests/e2e/run-isolated.sh (tests/e2e/harness.py's run_scenarios):
    "PASS <scenario>", the scenario named after the script,
  - tests/service/scenarios.py: "ok <scenario>", the one named after --only,
  - tests/bubble/x/run_x_tests.py, and shell_scenarios.py run by run-isolated.sh: "<n> passed, 0 failed"
    with n > 0,
  - any other Python script, unittest's "OK" after "Ran N tests" with N above the skipped ones.
A run of no test, or of skipped ones only, tested nothing: a test that cannot run here says so to
CTest (SKIP_RETURN_CODE) and is not read.
Other runners (cmake scripts, npm, node, libFuzzer) carry no end of their own to read and are not read.

    check_runs.py JUNIT_XML TESTS_JSON
JUNIT_XML is ctest's --output-junit file (run with an output size that keeps each test's end),
TESTS_JSON the output of `ctest --show-only=json-v1` for the same build."""
import functools
import json
import mmap
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

GTEST_LINE = re.compile(r"\[[ =A-Z-]{10}\] .*|YOU HAVE \d+ DISABLED TESTS?")
GTEST_END = re.compile(r"\[==========\] (\d+) tests? from \d+ test (?:suites?|cases?) ran\..*")
GTEST_START = re.compile(r"^\[==========\] Running \d+ tests?", re.M)
GTEST_RUNNING = re.compile(r"\[==========\] Running (\d+) tests?.*")
# What gtest prints after its summary when no test failed.
GTEST_PASSED = re.compile(r"\[  PASSED  \] (\d+) tests?\.")
GTEST_AFTER = re.compile(r"\[  PASSED  \] \d+ tests?\.|\[  SKIPPED \] .*|YOU HAVE \d+ DISABLED TESTS?")
# (the runner's own lines, its closing line) of the Python runners.
UNITTEST = (re.compile(r"OK(?: \(.*\))?|FAILED \(.*\)|Ran \d+ tests? in .*"), re.compile(r"OK(?: \(.*\))?"))
UNITTEST_RAN = re.compile(r"Ran (\d+) tests? in .*")
UNITTEST_SKIPPED = re.compile(r"\bskipped=(\d+)")
X_CHECKS = (re.compile(r"(?:PASS|FAIL) .*|\d+ passed, \d+ failed"), re.compile(r"[1-9]\d* passed, 0 failed"))


@functools.lru_cache(maxsize=None)
def is_gtest_program(path):
    """True for an executable built with GoogleTest (its flags are spelled out in it)."""
    try:
        with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            return m[:4] == b"\x7fELF" and m.find(b"gtest_list_tests") >= 0
    except (OSError, ValueError):
        return False


def script_end(command, i):
    """The closing line of the Python runner command[i], run by command[:i] with command[i + 1:]."""
    script, rest = command[i], command[i + 1:]
    if i == 1 and command[0].endswith("tests/e2e/run-isolated.sh") and script.endswith("tests/bubble/x/shell_scenarios.py"):
        return X_CHECKS  # the window-manager checks of the whole shell count as run_x_tests.py does
    if i == 1 and command[0].endswith("tests/e2e/run-isolated.sh") and rest:
        # A scenario script is given the scenario's name; a check of its own (a folder first) is
        # named after its file.
        name = os.path.splitext(os.path.basename(script))[0] if "/" in rest[0] else rest[0]
        return re.compile(r"(?:PASS|FAIL) .*"), re.compile(re.escape("PASS " + name))
    if script.endswith(("tests/service/scenarios.py", "tests/service/systemd_scenarios.py")) and "--only" in rest[:-1]:
        return re.compile(r"(?:ok|FAIL|SKIP)\b.*"), re.compile(re.escape("ok " + rest[rest.index("--only") + 1]))
    if script.endswith("tests/bubble/x/run_x_tests.py"):
        return X_CHECKS
    return UNITTEST


def end_marker(command):
    """("gtest", None) or ("line", (the runner's own lines, its closing line)) for a runner that is read,
    or None."""
    if any(a.startswith("--gtest_filter") for a in command):
        return "gtest", None
    # A Python runner may be handed a gtest program to run (the check of these runs is).
    for i, a in enumerate(command):
        if a.endswith(".py"):
            return "line", script_end(command, i)
    if any(os.path.isfile(a) and os.access(a, os.X_OK) and is_gtest_program(a) for a in command):
        return "gtest", None
    return None


def gtest_ended(lines):
    """True when every gtest run that began also ended (a run a test starts inside its own output
    ends before it, a run cut short never does), the outermost one last, followed only by what gtest
    prints after a summary when nothing failed, and at least one test passed (a run of no test, or of
    only skipped ones, tested nothing)."""
    runs, last = [], None
    for i, line in enumerate(lines):
        start, end = GTEST_RUNNING.fullmatch(line), GTEST_END.fullmatch(line)
        if start:
            runs.append(int(start.group(1)))
        elif end:
            if not runs or runs.pop() != int(end.group(1)):
                return False
            last = i
    if runs or last is None or not all(GTEST_AFTER.fullmatch(l) for l in lines[last + 1:]):
        return False
    return any(int(m.group(1)) > 0 for m in map(GTEST_PASSED.fullmatch, lines[last + 1:]) if m)


def unittest_ended(lines):
    """True when unittest closed with OK after running a test that was not skipped."""
    if not lines or not UNITTEST[1].fullmatch(lines[-1]):
        return False
    ran = [m for m in map(UNITTEST_RAN.fullmatch, lines) if m]
    skipped = UNITTEST_SKIPPED.search(lines[-1])
    return bool(ran) and int(ran[-1].group(1)) > (int(skipped.group(1)) if skipped else 0)


def ran_to_end(kind, patterns, output):
    lines = [l.strip() for l in output.splitlines()]
    if kind == "gtest":
        return gtest_ended([l for l in lines if GTEST_LINE.fullmatch(l)])
    own, end = patterns
    lines = [l for l in lines if own.fullmatch(l)]
    if patterns is UNITTEST:
        return unittest_ended(lines)
    return bool(lines) and end.fullmatch(lines[-1]) is not None


def commands(tests_json):
    with open(tests_json) as f:
        return {t["name"]: t.get("command") or [] for t in json.load(f).get("tests", [])}


def cut_tests(junit_xml, tests_json):
    """(names of passed tests that did not run to their end, number of passed tests read)."""
    cmds = commands(tests_json)
    cut, read = [], 0
    for case in ElementTree.parse(junit_xml).getroot().iter("testcase"):
        if case.get("status") != "run" or case.find("failure") is not None or case.find("skipped") is not None:
            continue  # failed or skipped: CTest already says so
        out = case.findtext("system-out") or ""
        marker = end_marker(cmds.get(case.get("name"), []))
        if marker is None and GTEST_START.search(out):
            marker = "gtest", None
        if marker is None:
            continue
        read += 1
        if not ran_to_end(*marker, out):
            cut.append(case.get("name"))
    return cut, read


def main():
    try:
        cut, read = cut_tests(sys.argv[1], sys.argv[2])
    except (OSError, ValueError, ElementTree.ParseError) as e:
        print(f"test results unreadable: {e}")
        return 1
    for name in cut:
        print(f"--- counted as passed but did not run to its end or ran no test: {name}")
    print(f"test processes: {read} passed tests read, {len(cut)} did not run to their end or ran no test")
    return 1 if cut or read == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
