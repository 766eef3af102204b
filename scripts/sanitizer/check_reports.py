#!/usr/bin/env python3
"""Reads the sanitizer reports that a run left in a folder (log_path) and fails on any report in
our code: every AddressSanitizer or UndefinedBehaviorSanitizer report (but the type check that a system
library built without RTTI trips in our copy of a standard template, see system_vptr_report), and every
leak that the rules in system-leaks.txt do not let pass.

    check_reports.py REPORT_DIR"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The allocator's own frames, at the top of every allocation stack.
ALLOCATOR = re.compile(r"^(__interceptor_|__asan_|__lsan_|___interceptor_)?"
                       r"(malloc|calloc|realloc|reallocarray|free|strdup|strndup|memalign|aligned_alloc|"
                       r"posix_memalign|valloc|pvalloc|operator new.*|operator new\[\].*)\b")
FRAME_LINE = re.compile(r"^\s*#\d+ 0x[0-9a-f]+\b(.*)$")
# A frame with its module: " in FUNCTION (MODULE+0xOFFSET)" or, unnamed, "  (MODULE+0xOFFSET)".
FRAME_MODULE = re.compile(r"^(?: in (.*?))?\s+\(([^()]*?)(?:\+0x[0-9a-f]+)?\)(?: \(BuildId: [0-9a-f]+\))?\s*$")
# A frame with its source: " in FUNCTION /ABSOLUTE/PATH:LINE:COLUMN" (the path may hold blanks, a function
# name holds none before a slash) or " in FUNCTION relative/path[:LINE[:COLUMN]]" (the C library's and the
# sanitizer's own sources, named as they were built).
FRAME_ABSOLUTE = re.compile(r"^ in (.*?) (/.*?)\s*$")
FRAME_RELATIVE = re.compile(r"^ in (.*) ((?:[\w.+-]+/)*[\w.+-]+\.(?:c|cc|cpp|h|hpp|inc|S|s|o)(?::\d+){0,2})\s*$")
LEAK = re.compile(r"^(Direct|Indirect) leak of \d+ byte")


def system_rules():
    """(folders of system libraries, toolkit entry points that leave state for the life of the
    process, names of libraries whose caches live as long as the process)."""
    folders, through, caches = [], set(), []
    with open(os.path.join(HERE, "system-leaks.txt")) as f:
        for line in f:
            kind, _, value = line.strip().partition(" ")
            if kind == "folder":
                folders.append(value)
            elif kind == "through":
                through.add(value)
            elif kind == "cache":
                caches.append(value)
    return folders, through, caches


# A frame whose line says nothing of where it is (a bare address, a line cut while being written).
UNKNOWN = ("", "<unknown module>", False)


def frame_module(line):
    """(function, module or source path, whether it is a source path) of one stack line, or None for a
    line that is no frame. A frame the sanitizer could not name is in an unknown module: it may be ours."""
    m = FRAME_LINE.match(line)
    if not m:
        return None
    rest = m.group(1)
    for pattern, source in ((FRAME_MODULE, False), (FRAME_ABSOLUTE, True), (FRAME_RELATIVE, True)):
        f = pattern.match(rest)
        if f:
            return f.group(1) or "", f.group(2), source
    return UNKNOWN


def is_system(frame, folders):
    """A frame in a system library. A relative source path is the C library's own (our code is always
    built from absolute paths); a module the sanitizer could not name ("<unknown module>") may be
    anything, ours included."""
    _, where, source = frame
    return any(where.startswith(p) for p in folders) or (source and not where.startswith("/"))


# Where every thread's stack begins, below its start routine, and where the dynamic loader runs the
# libraries' constructors before main: a stack that ends there is whole. Without the C library's
# debugging symbols those frames carry no name, only the library's.
STACK_START = {"start_thread", "clone", "__clone", "clone3", "__clone3", "_dl_init", "call_init", "_dl_start_user"}
# The sanitizer's own start of every thread it saw created: below it only the C library's start.
THREAD_ENTRY = "asan_thread_start"
# The most frames a stack keeps (malloc_context_size in cv_sanitizer_env): a stack that long was cut.
STACK_LIMIT = 255


def module_of(frame):
    return os.path.basename(frame[1])


def unnamed_in(frame, prefix):
    return not frame[0] and not frame[2] and module_of(frame).startswith(prefix)


def is_stack_start(frames, depth):
    """True when the stack of `depth` frames ends where a thread or the process begins. A frame of the loader or an
    unnamed one of the C library ends it only in their places: the C library's below the sanitizer's
    thread entry, the loader's all the way below a library's constructor. Elsewhere (dlopen's loader
    frames, a callback of qsort) the stack was cut there."""
    if depth >= STACK_LIMIT:
        return False
    if frames[-1][0] in STACK_START:
        return True
    n = len(frames)
    while n and unnamed_in(frames[n - 1], "libc.so"):
        n -= 1
    if n < len(frames):
        return n > 0 and frames[n - 1][0].startswith(THREAD_ENTRY)
    # From the first frame of the loader on, the loader's alone: dlopen goes back and forth between the
    # loader and the C library.
    loader = [module_of(f).startswith("ld-linux") or f[0] in STACK_START for f in frames]
    return loader[-1] and 0 < loader.index(True) and all(loader[loader.index(True):])


def leak_is_system(frames, rules, indirect):
    """True when the leak passes by the rules of system-leaks.txt."""
    folders, through, caches = rules
    rest = list(frames)
    while rest and ALLOCATOR.match(rest[0][0]):
        rest.pop(0)
    if not rest:
        return False
    held_by_cache = indirect and any(os.path.basename(rest[0][1]).startswith(c) for c in caches)
    for frame in rest:
        if not is_system(frame, folders):
            return held_by_cache
        if frame[0] in through:
            return True
    # No frame of ours, but only a stack that ends at its thread's start is whole: one cut at the
    # sanitizer's frame limit may go on into our code.
    return is_stack_start(rest, len(frames))


# Where the standard library's templates live: code from there is compiled into our binaries.
SYSTEM_HEADERS = ("/usr/include/", "/usr/lib/gcc/")
# The one library built without RTTI whose own shared pointers reach our copy of the template.
JAVASCRIPTCORE = "libjavascriptcoregtk-"
# The type the check names, and the one it found where it knows it.
CHECKED_TYPE = re.compile(r"which does not point to an object of type '(.*)'")
FOUND_TYPE = re.compile(r"note: object is of type '(.*)'")


# A report, or a failure of the sanitizer itself (its internal check, a fault inside its own report, a
# leak check that could not run): nothing after it was checked.
ERROR_LINE = re.compile(r"ERROR: (?:AddressSanitizer|UndefinedBehaviorSanitizer)|runtime error:|"
                        r"ERROR: LeakSanitizer: (?!detected memory leaks)|LeakSanitizer has encountered a fatal error|"
                        r"Sanitizer CHECK failed|Sanitizer: nested bug|Sanitizer:DEADLYSIGNAL")
# The line that closes a leak check's report: one cut off while being written has none.
LEAK_SUMMARY = re.compile(r"^SUMMARY: \w*Sanitizer: \d+ byte\(s\) leaked in \d+ allocation\(s\)\.")


def is_error_line(line):
    return ERROR_LINE.search(line) is not None


# A standard library name, a builtin type, a number or punctuation: what a type of the standard
# library's own is made of. Anything else in a type's name (ours in any namespace, or none) is not.
STD_NAME = re.compile(r"(?:std|__gnu_cxx|__cxxabiv1)::[\w:]*")
BUILTIN = {"void", "bool", "char", "wchar_t", "char8_t", "char16_t", "char32_t", "short", "int", "long",
           "unsigned", "signed", "float", "double", "const", "volatile"}


def is_std_type(name):
    for word in re.findall(r"[A-Za-z_][\w:]*", name):
        if not (STD_NAME.fullmatch(word) or word in BUILTIN):
            return False
    return name.startswith("std::")


def system_vptr_report(lines, folders):
    """True for the one type-check report that is no fault of ours: JavaScriptCore, built without
    RTTI, drops the last reference of its own shared pointer, the dynamic linker binds that call to
    our instrumented copy of the standard library's template, and the check finds no type in the
    library's table ("invalid vptr"). The checking frame must come from a standard header, its caller
    must be JavaScriptCore's library, and the type must be the standard library's, made of nothing
    but its names (a type of ours may stand in any namespace, or in none). Any other caller (GLib calling a destructor of ours as a free function, our own code) and
    any object of ours is still a fault."""
    errors = [l for l in lines if is_error_line(l)]
    if len(errors) != 1:
        return False
    checked = CHECKED_TYPE.search(errors[0])
    if not checked or not any("invalid vptr" in l for l in lines):
        return False
    types = [checked.group(1)] + [m.group(1) for m in map(FOUND_TYPE.search, lines) if m]
    if not all(is_std_type(t) for t in types):
        return False
    frames = []
    for l in lines:
        if re.match(r"^\s*#\d+ ", l):
            frames.append(frame_module(l) or ("", "", False))
            if len(frames) == 2:
                break
    return (len(frames) == 2 and frames[0][1].startswith(SYSTEM_HEADERS) and is_system(frames[1], folders) and
            os.path.basename(frames[1][1]).startswith(JAVASCRIPTCORE))


def ubsan_reports(lines):
    """(first, last) line index of each UndefinedBehaviorSanitizer report: from its "runtime error:" line
    to its SUMMARY line, or to where the next report starts when the summary is missing."""
    spans, i = [], 0
    while i < len(lines):
        if "runtime error:" not in lines[i]:
            i += 1
            continue
        j = i + 1
        while j < len(lines) and not lines[j].startswith("SUMMARY: UndefinedBehaviorSanitizer"):
            if is_error_line(lines[j]) or lines[j].startswith("=="):
                j -= 1
                break
            j += 1
        j = min(j, len(lines) - 1)
        spans.append((i, j))
        i = j + 1
    return spans


def cut_off(text, lines):
    """True for a file whose writer stopped partway: a last line without its end, or a leak check's
    report without the summary that closes it (its last leak may lack frames that were ours)."""
    if text and not text.endswith("\n"):
        return True
    leaks = [n for n, l in enumerate(lines) if LEAK.match(l) or "LeakSanitizer: detected memory leaks" in l]
    return bool(leaks) and not any(LEAK_SUMMARY.match(l) for l in lines[leaks[-1]:])


def check_file(path, rules):
    """(kept reports as text, number of system-library reports let pass)."""
    with open(path, errors="replace") as f:
        text = f.read()
    lines = text.splitlines()
    kept, suppressed = [], 0
    # The type check goes on after its report (it is the one recoverable check), so what follows it in
    # the file, a leak section or another report, is judged on its own.
    for first, last in reversed(ubsan_reports(lines)):
        if system_vptr_report(lines[first:last + 1], rules[0]):
            suppressed += 1
            del lines[first:last + 1]
    # A sanitizer error, or a leak check that could not run (nothing was checked), fails as it is.
    if any(is_error_line(l) for l in lines):
        return ["\n".join(lines[:80])], suppressed
    if cut_off(text, lines):
        return ["a report cut off while being written, ending:\n" + "\n".join(lines[-20:])], suppressed
    i = 0
    while i < len(lines):
        leak = LEAK.match(lines[i])
        if leak:
            head, frames, block = lines[i], [], [lines[i]]
            i += 1
            while i < len(lines) and lines[i].strip():
                block.append(lines[i])
                fm = frame_module(lines[i])
                if fm:
                    frames.append(fm)
                i += 1
            if leak_is_system(frames, rules, leak.group(1) == "Indirect"):
                suppressed += 1
            else:
                kept.append("\n".join(block))
        else:
            i += 1
    return kept, suppressed


def main():
    folder = sys.argv[1]
    rules = system_rules()
    failures, suppressed, files = 0, 0, 0
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        files += 1
        path = os.path.join(folder, name)
        kept, n = check_file(path, rules)
        suppressed += n
        for report in kept:
            failures += 1
            print(f"--- sanitizer report in our code ({path}):\n{report}\n")
    print(f"sanitizer reports: {files} files, {failures} in our code, {suppressed} reports of system libraries let pass")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
