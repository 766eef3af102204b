#!/usr/bin/env python3
"""The leak check of the sanitizer stage, end to end on a real leak: a program of ours built with the
stage's flags leaks a GCancellable and a GVariant; run with the stage's environment (scripts/lib.sh,
cv_sanitizer_env), its reports must be judged ours by check_reports.py, and the same program that frees
them must pass.

    gobject_leak_test.py PROGRAM"""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts/sanitizer/check_reports.py")
LIB = os.path.join(ROOT, "scripts/lib.sh")
PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else None


def run_judged(*args):
    """(status of check_reports.py, its output) for one run of the program."""
    with tempfile.TemporaryDirectory() as reports:
        script = 'source "$1"; cv_sanitizer_env "$2"; shift 2; exec "$@"'
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ASAN_", "LSAN_", "UBSAN_", "G_"))}
        subprocess.run(["bash", "-c", script, "sh", LIB, reports, PROGRAM, *args], env=env, check=True,
                       timeout=120)
        r = subprocess.run([sys.executable, CHECK, reports], capture_output=True, text=True)
        return r.returncode, r.stdout


@unittest.skipIf(PROGRAM is None, "needs the leaking program of a sanitizer build")
class GObjectLeak(unittest.TestCase):
    def test_leaked_object_and_variant_are_ours(self):
        status, out = run_judged()
        self.assertEqual(status, 1, out)
        # A GObject instance and a GVariant, each reached from this program's own source.
        reports = out.split("--- sanitizer report in our code")
        self.assertTrue(any("g_type_create_instance" in r and "gobject_leak.cpp" in r for r in reports), out)
        self.assertTrue(any("g_variant_new_string" in r and "gobject_leak.cpp" in r for r in reports), out)

    def test_freed_objects_pass(self):
        status, out = run_judged("--tidy")
        self.assertEqual(status, 0, out)
        self.assertIn("0 in our code", out)


if __name__ == "__main__":
    unittest.main()
