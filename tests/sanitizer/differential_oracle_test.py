#!/usr/bin/env python3
"""The oracle of the fuzz stage's differential check (fuzz/differential.py): it compares our JSON reader
with Python's only where both are meant to agree, so a text ours refuses by design never counts as a
mismatch, and everything else is still compared."""
import importlib.util
import os
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
spec = importlib.util.spec_from_file_location("differential", os.path.join(ROOT, "fuzz/differential.py"))
differential = importlib.util.module_from_spec(spec)
spec.loader.exec_module(differential)

LARGEST = int(sys.float_info.max)  # the largest double, written out as an integer
# Half a unit in the last place above it: from here on, the nearest double is infinite.
OVERFLOWS = LARGEST + 2 ** (1024 - 53 - 1)

CASES = [
    # (what, text, verdict: "accept", "reject" or None for outside the comparison)
    ("an integer of 401 digits", b"1" + b"0" * 400, None),
    ("a negative one inside an object", b'{"a": [-1' + b"0" * 400 + b"]}", None),
    ("the first integer that rounds to infinity", str(OVERFLOWS).encode(), None),
    ("the largest double written as an integer", str(LARGEST).encode(), "accept"),
    ("an integer that rounds down to the largest double", str(OVERFLOWS - 1).encode(), "accept"),
    ("past 64 bits but well inside a double", b"[18446744073709551616]", "accept"),
    ("a fraction beyond a double", b"1e400", None),
    ("an integer with a leading zero", b"01", "reject"),
    ("a huge integer beside a syntax error", b"[1" + b"0" * 400 + b",]", "reject"),
]


class Oracle(unittest.TestCase):
    def test_cases(self):
        for what, text, verdict in CASES:
            with self.subTest(what):
                self.assertEqual(differential.python_verdict(text), verdict)


if __name__ == "__main__":
    unittest.main()
