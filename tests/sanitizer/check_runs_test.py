#!/usr/bin/env python3
"""The sanitizer stage's check that every test CTest counts as passed ran to its end
(scripts/sanitizer/check_runs.py), on the results of a real ctest run: tests that end with status 0
partway through their output must be named, tests that ran to their end, failed or were skipped must not.
Given the gtest program cut_short, also on that program run without a filter; given --sanitized (it is
built with the stage's flags), on a real process ended by a sanitizer report.

    check_runs_test.py [CUT_SHORT_PROGRAM [--sanitized]]"""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts/sanitizer/check_runs.py")
PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else None
SANITIZED = len(sys.argv) > 1 and sys.argv[1] == "--sanitized" and bool(sys.argv.pop(1))

GTEST_HEAD = ("[==========] Running 1 test from 1 test suite.\n[----------] 1 test from Suite\n"
              "[ RUN      ] Suite.Case\n")
GTEST_TAIL = ("[       OK ] Suite.Case (2 ms)\n[==========] 1 test from 1 test suite ran. (3 ms total)\n"
              "[  PASSED  ] 1 test.\n")
UNITTEST = "import unittest\nclass T(unittest.TestCase):\n    def test_a(self): pass\nunittest.main()\n"
UNITTEST_SKIPPED = ("import unittest\nclass T(unittest.TestCase):\n    @unittest.skip('not here')\n"
                    "    def test_a(self): pass\nunittest.main()\n")
# A gtest program that runs another gtest program (or itself) inside its own output.
GTEST_PARENT_HEAD = ("[==========] Running 2 tests from 1 test suite.\n[----------] 2 tests from Parent\n"
                     "[ RUN      ] Parent.RunsAChild\n")
GTEST_PARENT_TAIL = ("[       OK ] Parent.RunsAChild (9 ms)\n[ RUN      ] Parent.Other\n[       OK ] Parent.Other (1 ms)\n"
                     "[==========] 2 tests from 1 test suite ran. (10 ms total)\n[  PASSED  ] 2 tests.\n")
GTEST_NONE = ("[==========] Running 0 tests from 0 test suites.\n"
              "[==========] 0 tests from 0 test suites ran. (0 ms total)\n[  PASSED  ] 0 tests.\n")
GTEST_ALL_SKIPPED = (GTEST_HEAD + "[  SKIPPED ] Suite.Case (0 ms)\n[==========] 1 test from 1 test suite ran. (0 ms total)\n"
                     "[  PASSED  ] 0 tests.\n[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] Suite.Case\n")
# Where the scenario runners stand in the tree, with their arguments: the service scenarios, the X
# checks. The end-to-end scenarios run through tests/e2e/run-isolated.sh, here one that only runs them.
SERVICE = ("tests/service/scenarios.py", ("--driver", "/bin/true", "--only", "child_without_systemd"))
X = ("tests/bubble/x/run_x_tests.py", ("--scenario", "plain"))

# (test name, command, "gtest" when the command carries a gtest filter as discovered tests do,
# whether the checker must name it). A command is a shell script's output and status ("sh"), a
# python script with its place in the tree and its arguments ("py"), or a shell script handed the
# gtest program cut_short as its first argument ("program"), or an end-to-end scenario script and
# the scenario it is run for ("e2e").
CASES = [
    ("gtest_whole", ("sh", GTEST_HEAD + GTEST_TAIL, 0), True, False),
    ("gtest_cut_after_a_failed_assertion",
     ("sh", GTEST_HEAD + "x.cpp:12: Failure\nthe portal's dark preference at start\n", 0), True, True),
    ("gtest_cut_before_its_banner", ("sh", "", 0), True, True),
    ("gtest_binary_without_filter_cut", ("sh", GTEST_HEAD, 0), False, True),
    ("gtest_binary_without_filter_whole", ("sh", GTEST_HEAD + GTEST_TAIL, 0), False, False),
    ("gtest_whole_with_other_processes_after_it",
     ("sh", GTEST_HEAD + GTEST_TAIL + "dbus-daemon[81]: Successfully activated service 'org.a11y.atspi.Registry'\n"
      "(WebKitWebProcess:92): Gtk-WARNING **: 06:39:08.761: cannot open display: :156\n", 0), True, False),
    ("gtest_went_on_after_its_summary", ("sh", GTEST_HEAD + GTEST_TAIL + "[ RUN      ] Suite.Other\n", 0), True, True),
    ("gtest_failed", ("sh", GTEST_HEAD, 1), True, False),
    ("gtest_skipped", ("sh", "", 77), True, False),
    ("python_unittest", ("py", UNITTEST), False, False),
    ("python_unittest_cut", ("py", "import os, sys\nprint('Ran 1 test')\nsys.stdout.flush()\nos._exit(0)\n"),
     False, True),
    ("python_scenario", ("py", "print('ok child_without_systemd')\n", *SERVICE), False, False),
    ("python_scenario_closed_for_another", ("py", "print('ok home_with_blank')\n", *SERVICE), False, True),
    ("python_e2e_scenario", ("e2e", "print('PASS page_bridge')\n", "page_bridge"), False, False),
    ("python_e2e_scenario_then_its_shell", ("e2e", "print('PASS page_bridge\\n[corvane] quit')\n", "page_bridge"),
     False, False),
    ("python_e2e_scenario_closed_for_another", ("e2e", "print('PASS tray_quit')\n", "page_bridge"), False, True),
    ("python_x_checks", ("py", "print('PASS one\\nPASS two\\n2 passed, 0 failed')\n", *X), False, False),
    ("python_x_cut_after_a_check",
     ("py", "print('PASS default position beside the right edge\\nPASS toast')\n", *X), False, True),
    ("python_nothing_passed", ("py", "print('0 passed, 0 failed')\n", *X), False, True),
    ("other_runner", ("sh", "done, no marker\n", 0), False, False),
    # Runs inside runs, and runs that tested nothing.
    ("gtest_child_inside_a_whole_parent",
     ("sh", GTEST_PARENT_HEAD + GTEST_HEAD + GTEST_TAIL + GTEST_PARENT_TAIL, 0), True, False),
    ("gtest_child_summary_then_its_parent_crashed", ("sh", GTEST_PARENT_HEAD + GTEST_HEAD + GTEST_TAIL, 0), True, True),
    ("gtest_second_run_after_a_cut_first", ("sh", GTEST_HEAD + GTEST_HEAD + GTEST_TAIL, 0), False, True),
    ("gtest_no_test", ("sh", GTEST_NONE, 0), False, True),
    ("gtest_only_skipped", ("sh", GTEST_ALL_SKIPPED, 0), True, True),
    # As unittest before Python 3.12 ends a run that found no test (later ones fail it themselves).
    ("python_unittest_no_test", ("py", "import sys\nprint('\\nRan 0 tests in 0.000s\\n\\nOK', file=sys.stderr)\n"),
     False, True),
    ("python_unittest_only_skipped", ("py", UNITTEST_SKIPPED), False, True),
]
if PROGRAM:
    CASES += [
        # A gtest program behind wrappers, without a filter (as local_files_dialogs runs).
        ("gtest_program_cut_before_its_banner", ("program", "exit 0"), False, True),
        ("gtest_program_whole", ("program", 'exec "$1" --gtest_filter=Cut.RunsToItsEnd'), False, False),
    ]


def cmake_quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("$", "\\$") + '"'


def run_checked(project, tests, env=None):
    """(status, output) of check_runs.py on a real ctest run of the given add_test lines."""
    src, build = os.path.join(project, "src"), os.path.join(project, "build")
    os.makedirs(src)
    with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
        f.write("cmake_minimum_required(VERSION 3.25)\nproject(cut NONE)\nenable_testing()\n" + tests)
    subprocess.run(["cmake", "-S", src, "-B", build], check=True, capture_output=True, timeout=120)
    junit, listing = os.path.join(project, "results.xml"), os.path.join(project, "tests.json")
    subprocess.run(["ctest", "--test-dir", build, "--output-junit", junit, "--test-output-size-passed", "1048576",
                    "--test-output-truncation", "middle"], capture_output=True, timeout=300, env=env)
    with open(listing, "w") as f:
        subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], stdout=f, check=True, timeout=60)
    r = subprocess.run([sys.executable, CHECK, junit, listing], capture_output=True, text=True)
    return r.returncode, r.stdout


class CheckRuns(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as project:
            lines = []
            for name, cmd, filtered, _ in CASES:
                if cmd[0] == "sh":
                    args = ["/bin/sh", "-c", f"printf '%s' \"$1\"\nexit {cmd[2]}", "sh", cmd[1]]
                elif cmd[0] == "program":
                    args = ["/bin/sh", "-c", cmd[1], "sh", PROGRAM]
                elif cmd[0] == "e2e":
                    runner = os.path.join(project, name, "tests/e2e/run-isolated.sh")
                    os.makedirs(os.path.dirname(runner))
                    with open(runner, "w") as f:
                        f.write(f'#!/bin/sh\nexec {sys.executable} "$@"\n')
                    os.chmod(runner, 0o755)
                    script = os.path.join(project, name, "tests/e2e/scenarios.py")
                    with open(script, "w") as f:
                        f.write(cmd[1])
                    args = [runner, script, cmd[2], "/work/build/corvane-desktop"]
                else:
                    script = os.path.join(project, name, cmd[2] if len(cmd) > 2 else "test.py")
                    os.makedirs(os.path.dirname(script), exist_ok=True)
                    with open(script, "w") as f:
                        f.write(cmd[1])
                    args = [sys.executable, script, *(cmd[3] if len(cmd) > 3 else ())]
                if filtered:
                    args.append("--gtest_filter=Suite.Case")
                lines.append(f"add_test(NAME {name} COMMAND {' '.join(map(cmake_quote, args))})")
                if name == "gtest_skipped":
                    lines.append(f"set_tests_properties({name} PROPERTIES SKIP_RETURN_CODE 77)")
            status, out = run_checked(project, "\n".join(lines) + "\n")
        named = {l.split(": ", 1)[1] for l in out.splitlines() if l.startswith("--- counted as passed")}
        for name, _, _, cut in CASES:
            with self.subTest(name):
                self.assertEqual(name in named, cut, out)
        self.assertEqual(status, 1, out)

    def test_all_ended_passes(self):
        with tempfile.TemporaryDirectory() as project:
            status, out = run_checked(project, "add_test(NAME whole COMMAND /bin/sh -c \"printf '%s' \\\"$1\\\"\" sh "
                                      + cmake_quote(GTEST_HEAD + GTEST_TAIL) + " --gtest_filter=Suite.Case)\n")
        self.assertEqual(status, 0, out)
        self.assertIn("1 passed tests read, 0 did not run to their end or ran no test", out)

    def test_unreadable_results_fail(self):
        with tempfile.TemporaryDirectory() as folder:
            listing = os.path.join(folder, "tests.json")
            with open(listing, "w") as f:
                f.write('{"tests": []}')
            r = subprocess.run([sys.executable, CHECK, os.path.join(folder, "missing.xml"), listing],
                               capture_output=True, text=True)
        self.assertEqual(r.returncode, 1, r.stdout)

    @unittest.skipIf(not SANITIZED, "needs the program of a sanitizer build")
    def test_a_process_ended_by_a_sanitizer_report(self):
        with tempfile.TemporaryDirectory() as project:
            reports = os.path.join(project, "reports")
            os.makedirs(reports)
            # The stage's settings, with the reports kept here: this report is meant, not a fault.
            common = f"log_path={reports}/report:exitcode=0:print_stacktrace=1"
            env = dict(os.environ, UBSAN_OPTIONS=common, LSAN_OPTIONS=common, ASAN_OPTIONS=common + ":detect_leaks=0")
            tests = "".join(f"add_test(NAME {n} COMMAND {cmake_quote(PROGRAM)} --gtest_filter=Cut.{n})\n"
                            for n in ("EndsInAReport", "RunsToItsEnd"))
            status, out = run_checked(project, tests, env=env)
            texts = [open(os.path.join(reports, n), errors="replace").read() for n in os.listdir(reports)]
        self.assertTrue(any("signed integer overflow" in t for t in texts), texts)
        self.assertEqual(status, 1, out)
        self.assertIn("--- counted as passed but did not run to its end or ran no test: EndsInAReport", out)
        self.assertNotIn("RunsToItsEnd", out)


if __name__ == "__main__":
    unittest.main()
