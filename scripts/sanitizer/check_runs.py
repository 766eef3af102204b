#!/usr/bin/env python3
"""Fails when a test that CTest counts as passed did not run to its end. Under the sanitizers a
report can end a process with status 0 (the stage keeps reports from changing the exit status), and
then CTest counts a test whose later assertions never ran. Each runner closes its output with a line
of its own; a passed test whose output lacks it was cut short:
  - GoogleTest: its summary "[==========] N tests from M test suites ran.",
  - Python scripts: unittest's "OK", or the scenario runners' "ok <name>" / "PASS <name>", or the
    X tests' "<n> passed, 0 failed".
Other runners (cmake scripts, npm, node) carry no sanitizer and are not read.

    check_runs.py JUNIT_XML TESTS_JSON
JUNIT_XML is ctest's --output-junit file (run with an output size that keeps each test's end),
TESTS_JSON the output of `ctest --show-only=json-v1` for the same build."""
import json
import re
import sys
import xml.etree.ElementTree as ElementTree

GTEST_END = re.compile(r"^\[==========\] \d+ tests? from \d+ test (?:suites?|cases?) ran\.", re.M)
GTEST_START = re.compile(r"^\[==========\] Running \d+ tests?", re.M)
PYTHON_END = re.compile(r"^(?:OK(?: \(.*\))?|ok \S+|PASS \S+|[1-9]\d* passed, 0 failed)\s*$", re.M)


def end_marker(command, output):
    """The closing line the test's runner must have printed, or None for a runner that is not read."""
    if any(a.startswith("--gtest_filter") for a in command) or GTEST_START.search(output):
        return GTEST_END
    if any(a.endswith(".py") for a in command):
        return PYTHON_END
    return None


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
        marker = end_marker(cmds.get(case.get("name"), []), out)
        if marker is None:
            continue
        read += 1
        if not marker.search(out):
            cut.append(case.get("name"))
    return cut, read


def main():
    try:
        cut, read = cut_tests(sys.argv[1], sys.argv[2])
    except (OSError, ValueError, ElementTree.ParseError) as e:
        print(f"test results unreadable: {e}")
        return 1
    for name in cut:
        print(f"--- counted as passed but did not run to its end: {name}")
    print(f"test processes: {read} passed tests read, {len(cut)} did not run to their end")
    return 1 if cut or read == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
