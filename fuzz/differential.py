#!/usr/bin/env python3
"""Compares our parsers with a second implementation, over the committed corpora, the inputs the
fuzz run found, and inputs made here from a fixed seed:

- the strict JSON reader against Python's json, accept or reject, on valid UTF-8 without repeated
  keys, lone surrogate escapes or numbers beyond a double, written as fractions or as integers
  (those three are ours to refuse);
- the lenient base64 of "save_download_file" against the page's own encoder and decoder: what the
  page sends for any bytes decodes back to them, and a text the page's decoder takes decodes alike.

Prints the number of comparisons and every mismatch (input saved under the build folder); exits 1
on any mismatch."""
import argparse
import base64
import json
import math
import os
import random
import re
import subprocess
import sys
import tempfile

sys.set_int_max_str_digits(0)
MAX_DEPTH = 512
SHOWN = 20  # mismatches printed per comparison; all are saved


class Skip(Exception):
    pass


def no_repeats(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise Skip()
    return dict(pairs)


def refuse_constant(name):
    raise ValueError(name)


def check_value(v):
    stack = [v]
    while stack:
        x = stack.pop()
        if isinstance(x, str):
            if any(0xD800 <= ord(c) <= 0xDFFF for c in x):
                raise Skip()
        elif isinstance(x, float):
            if math.isinf(x):
                raise Skip()
        elif isinstance(x, int) and not isinstance(x, bool):
            # Python keeps any integer; ours reads one past the int64/uint64 range as a double, so
            # one that rounds past the largest double is refused like 1e400.
            try:
                float(x)
            except OverflowError:
                raise Skip()
        elif isinstance(x, dict):
            for k, y in x.items():
                stack.append(k)
                stack.append(y)
        elif isinstance(x, list):
            stack.extend(x)


def nesting(text):
    depth = deepest = 0
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif c in "]}" and depth:
            depth -= 1
    return deepest


def python_verdict(data):
    """'accept', 'reject', or None when the texts fall outside the comparison."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    if nesting(text) > MAX_DEPTH:
        return None
    try:
        value = json.loads(text, object_pairs_hook=no_repeats, parse_constant=refuse_constant)
        check_value(value)
        return "accept"
    except Skip:
        return None
    except RecursionError:
        return None
    except ValueError:
        return "reject"


def random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 4 else 5)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, -1, 7, 2**53 + 1, 2**64 - 1, 2**64, -(2**63), rng.randrange(-10**6, 10**6)])
    if kind == 2:
        return rng.choice([0.5, -0.0, 1e-300, 1.7976931348623157e308, 3.14159, rng.uniform(-1e9, 1e9)])
    if kind in (3, 4):
        alphabet = 'ab"\\/\b\f\n\r\t\x01\x1f é€😀\u2028'
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(6)))
    if kind in (5, 6):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {f"k{i}": random_value(rng, depth + 1) for i in range(rng.randrange(4))}


TOKENS = [b"0", b"-", b"01", b"1.", b".5", b"1e", b"1E+", b"-0", b"+1", b"0x1", b"1e400", b"-1e-400",
          b"\\u00", b"\\ud800", b"\\uDC00\\u0041", b"\\x", b"\t", b"\x00", b"\x7f", b"\xc3", b"\xef\xbb\xbf",
          b"NaN", b"Infinity", b"tru", b"nul", b",", b":", b"[", b"]", b"{", b"}", b'"', b" ", b"\n", b"\r",
          b"\x0c", b"\xe2\x80\xa8", b"'", b"/*", b"//"]


def generated_json(rng, count):
    out = []
    for _ in range(count):
        v = random_value(rng)
        text = json.dumps(v, ensure_ascii=rng.random() < 0.5,
                          indent=rng.choice([None, 1, "\t"])).encode()
        r = rng.random()
        if r < 0.3:
            out.append(text)
        elif r < 0.5:
            out.append(text[: rng.randrange(len(text) + 1)])
        elif r < 0.8:
            at = rng.randrange(len(text) + 1)
            out.append(text[:at] + rng.choice(TOKENS) + text[at:])
        else:
            out.append(rng.choice([b"", b" ", b"\t", b"\x00", b"x", b"]", b" 1", b"\n\n"]) +
                       text + rng.choice([b"", b" ", b"\x00", b"\x00\x00", b"x", b"]", b" 1", b"\r\n"]))
    return out


def files_in(folder):
    if not os.path.isdir(folder):
        return []
    return [os.path.join(folder, f) for f in sorted(os.listdir(folder))]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def our_answers(helper, mode, inputs, work):
    paths = []
    for i, data in enumerate(inputs):
        p = os.path.join(work, f"{mode}-{i}")
        with open(p, "wb") as f:
            f.write(data)
        paths.append(p)
    answers = []
    for at in range(0, len(paths), 400):
        out = subprocess.run([helper, mode] + paths[at:at + 400], check=True, capture_output=True)
        answers += out.stdout.decode().splitlines()
    assert len(answers) == len(inputs)
    return answers


def save(mismatch_dir, name, data):
    os.makedirs(mismatch_dir, exist_ok=True)
    p = os.path.join(mismatch_dir, name)
    with open(p, "wb") as f:
        f.write(data)
    return p


def compare_json(args, helper, work, mismatch_dir):
    rng = random.Random(16)
    inputs = []
    # The corpora of the JSON target (first byte: options) and of the targets that read JSON.
    for name, skip in (("json_fuzz", 1), ("bridge_fuzz", 0), ("prefs_fuzz", 0), ("manifest_fuzz", 1)):
        for p in files_in(os.path.join(args.corpus, name)) + files_in(os.path.join(args.found, name, "new")):
            inputs.append(read(p)[skip:])
    inputs += generated_json(rng, args.generated)
    ours = our_answers(helper, "json", inputs, work)
    compared = mismatches = 0
    for i, (data, mine) in enumerate(zip(inputs, ours)):
        theirs = python_verdict(data)
        if theirs is None:
            continue
        compared += 1
        if theirs != mine:
            mismatches += 1
            p = save(mismatch_dir, f"json-{i}", data)
            if mismatches <= SHOWN:
                print(f"MISMATCH json: ours {mine}, Python's json {theirs}: {data[:80]!r} ({p})")
    print(f"differential json: {compared} of {len(inputs)} inputs compared with Python's json, "
          f"{mismatches} mismatches")
    return mismatches


def compare_base64(args, helper, work, mismatch_dir, portal):
    rng = random.Random(61)
    corpus = [read(p) for p in files_in(os.path.join(args.corpus, "save_base64_fuzz")) +
              files_in(os.path.join(args.found, "save_base64_fuzz", "new"))]
    blobs = corpus + [bytes(rng.randrange(256) for _ in range(rng.randrange(200)))
                      for _ in range(args.generated)]
    texts = list(corpus)
    for b in blobs[: args.generated]:
        t = bytearray(base64.b64encode(b))
        for _ in range(rng.randrange(4)):
            op = rng.randrange(4)
            at = rng.randrange(len(t) + 1)
            if op == 0:
                t[at:at] = rng.choice([b" ", b"\n", b"\t", b"\r\n", b"\x0c"])
            elif op == 1:
                t = t.rstrip(b"=")
            elif op == 2:
                t[at:at] = rng.choice([b"=", b"A", b"-", b"_", b"\x00", b"\xc3\xa9", b"\x0b"])
            elif t:
                del t[at - 1 if at else 0]
        texts.append(bytes(t))
    request = {"encode": [b.hex() for b in blobs], "decode": [t.hex() for t in texts]}
    page = subprocess.run(["node", os.path.join(os.path.dirname(__file__), "page_base64.mjs"), portal],
                          input=json.dumps(request).encode(), check=True, capture_output=True)
    answer = json.loads(page.stdout)
    mismatches = 0
    sent = [s.encode() for s in answer["encoded"]]
    for i, (blob, mine) in enumerate(zip(blobs, our_answers(helper, "b64", sent, work))):
        if mine != blob.hex():
            mismatches += 1
            p = save(mismatch_dir, f"b64-sent-{i}", sent[i])
            print(f"MISMATCH base64: the page sent {sent[i][:60]!r} for {len(blob)} bytes, we read {mine[:60]} ({p})")
    taken = 0
    for i, (text, page_bytes, mine) in enumerate(zip(texts, answer["decoded"], our_answers(helper, "b64", texts, work))):
        if page_bytes is None:
            continue
        taken += 1
        if mine != page_bytes:
            mismatches += 1
            p = save(mismatch_dir, f"b64-text-{i}", text)
            print(f"MISMATCH base64: {text[:60]!r} is {page_bytes[:60]} to the page, {mine[:60]} to us ({p})")
    print(f"differential base64: {len(blobs)} page encodings and {taken} texts the page decodes compared, "
          f"{mismatches} mismatches")
    return mismatches


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--found", required=True, help="fuzz run folder: <target>/new holds found inputs")
    ap.add_argument("--generated", type=int, default=4000)
    args = ap.parse_args()
    helper = os.path.join(args.build, "fuzz", "cv-fuzz-answer")
    portal = None
    with open(os.path.join(args.build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"CV_PORTAL_DIR:PATH=(.*)", line.strip())
            if m:
                portal = m.group(1)
    mismatch_dir = os.path.join(args.found, "differential")
    with tempfile.TemporaryDirectory(prefix="cv-differential-") as work:
        bad = compare_json(args, helper, work, mismatch_dir)
        bad += compare_base64(args, helper, work, mismatch_dir, portal)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
