#!/usr/bin/env python3
"""The sanitizer stage's judge (scripts/sanitizer/check_reports.py) on report files shaped like the
ones the sanitizers write: leaks of the toolkit pass, leaks reached from our code and every error fail."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts/sanitizer/check_reports.py")

GLIB = "/lib/x86_64-linux-gnu/libglib-2.0.so.0"
GTK = "/lib/x86_64-linux-gnu/libgtk-3.so.0"
JSC = "/lib/x86_64-linux-gnu/libjavascriptcoregtk-4.1.so.0"
OURS = "/work/main/build-asan/src/lib/app/corvane-desktop"
BLANK_OURS = "/home/dev/My Projects/corvane/build-asan/src/lib/app/corvane-desktop"


def stack(*frames):
    """Frame lines: (function, module) for a library, (function, "/abs/file.cpp:12") for source code."""
    lines = []
    for n, (function, where) in enumerate(frames):
        if where.endswith((".cpp", ".o")) or any(f".{x}:" in where for x in ("cpp", "h", "c")):
            lines.append(f"    #{n} 0x55d0{n:08x} in {function} {where}")
        elif function:
            lines.append(f"    #{n} 0x7f00{n:08x} in {function} ({where}+0x{n:x}) (BuildId: 0123abcd)")
        else:
            lines.append(f"    #{n} 0x7f00{n:08x}  ({where}+0x{n:x}) (BuildId: 0123abcd)")
    return lines


LEAKS_HEADER = "\n=================================================================\n" \
               "==7==ERROR: LeakSanitizer: detected memory leaks\n\n"
LEAKS_SUMMARY = "SUMMARY: AddressSanitizer: 32 byte(s) leaked in 1 allocation(s).\n"


def leak_check(*blocks):
    """A leak check's whole report around its leaks."""
    return LEAKS_HEADER + "\n".join(blocks) + "\n" + LEAKS_SUMMARY


def leak(*frames, kind="Direct"):
    return leak_check("\n".join([f"{kind} leak of 32 byte(s) in 1 object(s) allocated from:", *stack(*frames), ""]))


SHARED_PTR_H = "/usr/lib/gcc/x86_64-linux-gnu/12/../../../../include/c++/12/bits/shared_ptr_base.h:199:9"
CONSTRUCT_H = "/usr/lib/gcc/x86_64-linux-gnu/12/../../../../include/c++/12/bits/stl_construct.h:88:15"


def vptr_report(*frames, kind="member call", type="std::_Sp_counted_base<>"):
    where = frames[0][1]
    return "\n".join([f"{where}: runtime error: {kind} on address 0x506000140540 which does not point to an "
                      f"object of type '{type}'",
                      "0x506000140540: note: object has invalid vptr", *stack(*frames),
                      f"SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior {where} ", ""])


SYSTEM_VPTR = vptr_report(("std::_Sp_counted_base<(__gnu_cxx::_Lock_policy)2>::_M_release_last_use_cold()",
                            SHARED_PTR_H), ("", JSC), ("JSC::VM::~VM()", JSC))
LIBC = "/lib/x86_64-linux-gnu/libc.so.6"
LOADER = "/lib64/ld-linux-x86-64.so.2"
MALLOC = ("malloc", OURS)  # the sanitizer's allocator is linked into our executable
CASES = [
    ("a toolkit thread's own allocation", True,
     leak(MALLOC, ("g_malloc", GLIB), ("", GTK), ("start_thread", "/lib/x86_64-linux-gnu/libc.so.6"))),
    ("a cache the toolkit fills while it dispatches its own events", True,
     leak(MALLOC, ("g_malloc", GLIB), ("", GTK), ("g_main_context_dispatch", GLIB),
          ("g_main_loop_run", GLIB), ("cv::platform::run()", "/work/main/src/platform/src/app.cpp:90:3"))),
    ("the toolkit's one-time start-up", True,
     leak(MALLOC, ("g_strdup", GLIB), ("gtk_init_check", GTK),
          ("cv::platform::init()", "/work/main/src/platform/src/app.cpp:168:8"))),
    ("a toolkit thread's allocation as the sanitizer writes it (libc named from its own sources)", True,
     leak_check(*["Direct leak of 32 byte(s) in 1 object(s) allocated from:",
                "    #0 0x55bfd518d5ef in malloc (/work/main/build-asan/t+0xcb5ef) (BuildId: 23b6a50c)",
                "    #1 0x7fb2b4faf658 in g_malloc (/lib/x86_64-linux-gnu/libglib-2.0.so.0+0x5a658) (BuildId: edd26445)",
                "    #2 0x7fb2b4fd0ef1 in g_thread_proxy (/lib/x86_64-linux-gnu/libglib-2.0.so.0+0x7bef1) (BuildId: edd26445)",
                "    #3 0x55bfd518afa6 in asan_thread_start(void*) asan_interceptors.cpp.o",
                "    #4 0x7fb2b4ceb1f4 in start_thread nptl/pthread_create.c:442:8",
                "    #5 0x7fb2b4d6b8eb in clone3 misc/../sysdeps/unix/sysv/linux/x86_64/clone3.S:81", ""])),
    ("a cache of the JavaScript engine filled by a call of ours", False,
     leak(MALLOC, ("", JSC), ("", JSC), ("g_object_new", "/lib/x86_64-linux-gnu/libgobject-2.0.so.0"),
          ("cv::platform::build()", "/work/main/src/platform/src/window.cpp:240:7"))),
    ("a block held by the JavaScript engine's own leaked cache, made by a call of ours", True,
     leak(MALLOC, ("", JSC), ("", "/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0"),
          ("g_object_new", "/lib/x86_64-linux-gnu/libgobject-2.0.so.0"),
          ("cv::platform::build()", "/work/main/src/platform/src/window.cpp:240:7"), kind="Indirect")),
    ("a block held by another leaked block, both ours", False,
     leak(("operator new(unsigned long)", OURS), ("cv::Dispatcher::dispatch()", "/work/main/src/core/src/dispatch.cpp:99:1"),
          kind="Indirect")),
    ("a cache of the TLS library filled by a call of ours", False,
     leak(MALLOC, ("CRYPTO_zalloc", "/lib/x86_64-linux-gnu/libcrypto.so.3"),
          ("EVP_MD_CTX_new", "/lib/x86_64-linux-gnu/libcrypto.so.3"),
          ("cv::update_download::digest()", "/work/main/src/update_download/src/verify.cpp:40:3"))),
    ("the TLS library's per-thread random generator, left when the process ends before the thread", True,
     leak(MALLOC, ("CRYPTO_zalloc", "/lib/x86_64-linux-gnu/libcrypto.so.3"),
          ("EVP_RAND_CTX_new", "/lib/x86_64-linux-gnu/libcrypto.so.3"), ("", "/lib/x86_64-linux-gnu/libcrypto.so.3"),
          ("RAND_get0_private", "/lib/x86_64-linux-gnu/libcrypto.so.3"),
          ("RAND_priv_bytes_ex", "/lib/x86_64-linux-gnu/libcrypto.so.3"),
          ("SSL_CTX_new_ex", "/lib/x86_64-linux-gnu/libssl.so.3"), ("", "/lib/x86_64-linux-gnu/libcurl.so.4"),
          ("curl_easy_perform", "/lib/x86_64-linux-gnu/libcurl.so.4"),
          ("cv::updater::Updater::check() const", "/work/main/src/update_download/src/updater.cpp:156:17"))),
    ("a frame in no module the sanitizer could name, on a toolkit thread", False,
     leak(MALLOC, ("g_malloc", GLIB), ("", "<unknown module>"), ("g_thread_proxy", GLIB), ("start_thread", LIBC))),
    ("a stack cut at the frame limit inside the toolkit", False,
     leak(MALLOC, ("g_malloc", GLIB), *[("", GTK)] * 25, ("g_signal_emit", "/lib/x86_64-linux-gnu/libgobject-2.0.so.0"))),
    ("a font cache the toolkit fills while it shows a dialog of ours", True,
     leak(("realloc", OURS), ("", "/lib/x86_64-linux-gnu/libfontconfig.so.1"),
          ("FcFontRenderPrepare", "/lib/x86_64-linux-gnu/libfontconfig.so.1"),
          ("gtk_widget_get_preferred_width", GTK), ("gtk_native_dialog_show", GTK),
          ("cv::platform::show_file_chooser()", "/work/main/src/platform/src/file_chooser.cpp:92:3"))),
    ("a library's constructor, run by the loader before main", True,
     leak(MALLOC, ("g_malloc", GLIB), ("", GLIB), ("call_init", "elf/dl-init.c:74:3"), ("_dl_init", "elf/dl-init.c:121:5"),
          ("", "/lib64/ld-linux-x86-64.so.2"))),
    ("a string GLib handed to our code and that we never freed", False,
     leak(MALLOC, ("g_malloc", GLIB), ("g_strdup", GLIB),
          ("cv::platform::title()", "/work/main/src/platform/src/window.cpp:51:3"))),
    ("a GObject our code made and never unref'd (slice blocks come from malloc in the stage)", False,
     leak(("calloc", OURS), ("g_malloc0", GLIB), ("g_slice_alloc0", GLIB),
          ("g_type_create_instance", "/lib/x86_64-linux-gnu/libgobject-2.0.so.0"),
          ("g_object_new_with_properties", "/lib/x86_64-linux-gnu/libgobject-2.0.so.0"),
          ("g_cancellable_new", "/lib/x86_64-linux-gnu/libgio-2.0.so.0"),
          ("cv::platform::watch()", "/work/main/src/platform/src/app.cpp:77:3"),
          ("g_main_context_dispatch", GLIB))),
    ("our own allocation", False,
     leak(("operator new(unsigned long)", OURS), ("cv::Dispatcher::dispatch()", "/work/main/src/core/src/dispatch.cpp:99:1"))),
    ("a leak report cut off before its stack", False, "Direct leak of 32 byte(s) in 1 object(s) allocated from:\n"),
    ("an address error", False,
     "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020 at pc 0x55d0\n"
     + "\n".join(stack(("cv::x()", "/work/main/src/core/src/x.cpp:3:1")))),
    ("undefined behaviour", False, "/work/main/src/core/src/x.cpp:3:1: runtime error: signed integer overflow\n"),
    ("the type check of our copy of a standard template on a system library's own object", True,
     vptr_report(("std::_Sp_counted_base<(__gnu_cxx::_Lock_policy)2>::_M_release_last_use_cold()", SHARED_PTR_H),
                 ("", JSC), ("JSC::VM::~VM()", JSC))),
    ("the same type check called from our code", False,
     vptr_report(("std::_Sp_counted_base<(__gnu_cxx::_Lock_policy)2>::_M_release_last_use_cold()", SHARED_PTR_H),
                 ("cv::platform::drop()", "/work/main/src/platform/src/bridge.cpp:40:3"))),
    ("an object of ours destroyed by GLib as an array's free function", False,
     vptr_report(("void std::destroy_at<cv::platform::Piece>(cv::platform::Piece*)", CONSTRUCT_H),
                 ("", GLIB), ("g_array_unref", GLIB), ("main", "/work/main/src/lib/app/src/main.cpp:30:3"),
                 kind="member call", type="cv::platform::Piece")),
    ("JavaScriptCore calling our copy of the template on an object of ours", False,
     vptr_report(("std::_Sp_counted_base<(__gnu_cxx::_Lock_policy)2>::_M_release_last_use_cold()", SHARED_PTR_H),
                 ("", JSC), ("JSC::VM::~VM()", JSC),
                 type="std::_Sp_counted_ptr_inplace<cv::platform::Piece, std::allocator<void>, 2>")),
    ("the type check called from a system library other than JavaScriptCore", False,
     vptr_report(("std::_Sp_counted_base<(__gnu_cxx::_Lock_policy)2>::_M_release_last_use_cold()", SHARED_PTR_H),
                 ("", "/lib/x86_64-linux-gnu/libgtk-3.so.0"), ("", GLIB))),
    ("a type check failing in our own source", False,
     vptr_report(("cv::platform::drop()", "/work/main/src/platform/src/bridge.cpp:40:3"), ("", JSC))),
    ("the system type check, then leaks of the toolkit in the same file", True,
     SYSTEM_VPTR + leak(MALLOC, ("g_malloc", GLIB), ("", GTK), ("start_thread", LIBC))),
    ("the system type check, then a leak in our code in the same file", False,
     SYSTEM_VPTR + leak(("operator new(unsigned long)", OURS),
                                       ("cv::Dispatcher::dispatch()", "/work/main/src/core/src/dispatch.cpp:99:1"))),
    ("the system type check twice, then undefined behaviour in our code", False,
     SYSTEM_VPTR + SYSTEM_VPTR + "/work/main/src/core/src/x.cpp:3:1: runtime error: signed integer overflow\n"),
    ("the system type check, then an address error", False,
     SYSTEM_VPTR + "==7==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020 at pc 0x55d0\n"
     + "\n".join(stack(("cv::x()", "/work/main/src/core/src/x.cpp:3:1")))),
    ("a leak check that could not run", False,
     "Tracer caught signal 11: addr=0x27 pc=0x55 sp=0x7f\n==22==LeakSanitizer has encountered a fatal error.\n"),
    # A clone whose path holds a blank: our frames stay ours, the toolkit's stay the toolkit's.
    ("our own allocation on a thread of ours, in a clone whose path holds a blank", False,
     leak(("operator new(unsigned long)", BLANK_OURS),
          ("cv::Dispatcher::dispatch()", "/home/dev/My Projects/corvane/src/core/src/dispatch.cpp:99:1"),
          ("", "/lib/x86_64-linux-gnu/libstdc++.so.6"), ("start_thread", LIBC))),
    ("a toolkit thread's own allocation, in a clone whose path holds a blank", True,
     leak(("malloc", BLANK_OURS), ("g_malloc", GLIB), ("", GTK), ("start_thread", LIBC))),
    # Where a stack ends in frames of the C library or the loader without names.
    ("a toolkit thread's allocation without the C library's names", True,
     leak(MALLOC, ("g_malloc", GLIB), ("g_thread_proxy", GLIB), ("asan_thread_start(void*)", "asan_interceptors.cpp.o"),
          ("", LIBC), ("", LIBC))),
    ("a stack cut at an unnamed frame of the C library (a callback of its sort)", False,
     leak(MALLOC, ("g_malloc", GLIB), ("", GTK), ("", LIBC))),
    ("a stack cut at the loader's frames inside a dlopen", False,
     leak(MALLOC, ("g_malloc", GLIB), ("", GTK), ("", LOADER), ("", LOADER), ("", LIBC), ("", LOADER))),
    ("a stack of the frame limit's length, ending in the loader", False,
     leak(MALLOC, ("g_malloc", GLIB), *[("", GTK)] * 251, ("", LOADER), ("", LOADER))),
    ("a stack of the frame limit's length, ending at a thread's start", False,
     leak(MALLOC, ("g_malloc", GLIB), *[("", GTK)] * 252, ("start_thread", LIBC))),
    ("a frame the sanitizer gave only its address", False,
     leak(MALLOC, ("g_malloc", GLIB), ("", GTK)).replace(f"    #2 0x7f0000000002  ({GTK}+0x2) (BuildId: 0123abcd)\n",
                                                        "    #2 0x55d000000002\n    #3 0x7f0000000003 in start_thread "
                                                        f"({LIBC}+0x3)\n")),
    ("the sanitizer's own check failing", False,
     "==12==AddressSanitizer CHECK failed: /build/llvm/compiler-rt/lib/asan/asan_allocator.cpp:190 "
     "\"((m->chunk_state)) == ((CHUNK_QUARANTINE))\" (0x0, 0x3) (tid=7)\n"
     "    <empty stack>\n"),
    ("a leak check's report cut off before its summary", False,
     leak(MALLOC, ("g_malloc", GLIB), ("", GTK), ("start_thread", LIBC)).replace(LEAKS_SUMMARY, "")),
    ("a report cut off in the middle of a frame's line", False,
     leak(MALLOC, ("g_malloc", GLIB), ("g_thread_proxy", GLIB), ("asan_thread_start(void*)", "asan_interceptors.cpp.o"),
          ("", LIBC)).split("\n\nSUMMARY")[0] + "\n    #5 0x55d0"),
    ("JavaScriptCore calling our copy of the template on a type of ours outside our namespace", False,
     vptr_report(("std::_Sp_counted_base<(__gnu_cxx::_Lock_policy)2>::_M_release_last_use_cold()", SHARED_PTR_H),
                 ("", JSC), ("JSC::VM::~VM()", JSC),
                 type="std::_Sp_counted_ptr_inplace<Piece, std::allocator<void>, (__gnu_cxx::_Lock_policy)2>")),
]


class CheckReports(unittest.TestCase):
    def judge(self, *texts):
        with tempfile.TemporaryDirectory() as folder:
            for n, text in enumerate(texts):
                with open(os.path.join(folder, f"report.{n + 1}"), "w") as f:
                    f.write(text)
            r = subprocess.run([sys.executable, CHECK, folder], capture_output=True, text=True)
        return r.returncode, r.stdout

    def test_each_case(self):
        for name, passes, text in CASES:
            with self.subTest(name):
                status, out = self.judge(text)
                self.assertEqual(status, 0 if passes else 1, out)

    def test_one_report_in_our_code_fails_the_folder_and_is_printed(self):
        system = [text for _, passes, text in CASES if passes]
        ours = next(text for name, _, text in CASES if name.startswith("a string GLib handed"))
        status, out = self.judge(*system, ours)
        self.assertEqual(status, 1)
        self.assertIn("cv::platform::title()", out)
        self.assertIn("1 in our code, 13 reports of system libraries let pass", out)

    def test_the_system_type_check_is_counted_with_the_leaks_behind_it(self):
        text = next(text for name, _, text in CASES if name.startswith("the system type check, then a leak in our"))
        status, out = self.judge(text)
        self.assertIn("cv::Dispatcher::dispatch()", out)
        self.assertIn("1 in our code, 1 reports of system libraries let pass", out)

    def test_no_reports_pass(self):
        self.assertEqual(self.judge()[0], 0)


if __name__ == "__main__":
    unittest.main()
