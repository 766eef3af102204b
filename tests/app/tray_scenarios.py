"""The real shell and its tray: no indicator library stops start-up, and the
tray icon's folder in the runtime folder goes away at exit, also when a signal
ends the shell; folders that killed shells left behind go at the next start.
The web views' storage is the user's alone. Usage (run through
tests/e2e/run-isolated.sh, which gives each scenario its own mount namespace):
    tray_scenarios.py <scenario> <shell binary> <source dir> <artefact dir>"""

import functools
import glob
import os
import shutil
import signal
import stat
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import (MAIN_TITLE, TIME_SCALE, Failure, Tray, alive, check, check_eq, children_of, pids_running,  # noqa: E402
                     run_scenarios, wait_for, x_mapped)

INDICATOR_LIBRARIES = ["libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
                       "libappindicator3.so"]


def tray_folders(session):
    return sorted(n for n in os.listdir(session.env["XDG_RUNTIME_DIR"]) if n.startswith("corvane-tray-"))


# An indicator library that loads but cannot make an indicator; it notes the icon file it was given
# and whether that file was there at the time.
FAILING_INDICATOR = r"""
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
void *app_indicator_new(const char *id, const char *icon, int category) {
  const char *log = getenv("CV_FAKE_INDICATOR_LOG");
  FILE *f = log ? fopen(log, "w") : NULL;
  if (f) { fprintf(f, "%s\n%s\n", icon, access(icon, R_OK) == 0 ? "present" : "missing"); fclose(f); }
  return NULL;
}
void app_indicator_set_status(void *i, int s) {}
void app_indicator_set_menu(void *i, void *m) {}
void app_indicator_set_icon_full(void *i, const char *n, const char *d) {}
"""


def indicator_library_files():
    found = []
    for name in INDICATOR_LIBRARIES:
        for path in glob.glob(f"/usr/lib/*/{name}") + glob.glob(f"/usr/lib/{name}"):
            real = os.path.realpath(path)
            if real not in found:
                found.append(real)
    check(found, "an indicator library to hide (the other scenarios need one)")
    return found


def hide_indicator_libraries():
    """Every indicator library file becomes an empty one, in this mount
    namespace only, so dlopen finds the names but cannot load them."""
    for real in indicator_library_files():
        subprocess.run(["mount", "--bind", "/dev/null", real], check=True)


def run_failing_start(session, env=None):
    """Runs the shell until its failed start-up ends it; answers its stderr."""
    try:
        shell = subprocess.run([session.shell], env=env or session.env, capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        raise Failure("the shell did not stop") from None
    stderr = shell.stderr.decode(errors="replace")
    node = os.path.realpath(session.env["CORVANE_NODE_BIN"])
    check("local node ready (shell child)" in session.shell_log(), "a server child was started first")
    check(shell.returncode != 0, "a failed start-up ends with a failure status")
    check_eq(pids_running(node), [], "server processes left running")
    return stderr


def no_indicator_library(session):
    """Without a usable indicator library the setup hook fails: start-up stops
    with its message and the server child that was started moments before goes
    too. Where the icon folder was made before the failure (the library loads
    but makes no indicator), it is removed again."""
    libraries = indicator_library_files()
    fake = os.path.join(session.root, "libfailing-indicator.so")
    source = fake + ".c"
    with open(source, "w") as f:
        f.write(FAILING_INDICATOR)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", fake, source], check=True)
    subprocess.run(["mount", "--bind", fake, libraries[0]], check=True)
    for real in libraries[1:]:
        subprocess.run(["mount", "--bind", "/dev/null", real], check=True)
    log = os.path.join(session.root, "indicator.log")
    stderr = run_failing_start(session, dict(session.env, CV_FAKE_INDICATOR_LOG=log))
    check("Failed to setup app: tray icon: " in stderr and "could not create the indicator" in stderr,
          f"the fatal message ({stderr[-400:]!r})")
    check(os.path.isfile(log), "the library was asked for an indicator")
    with open(log) as f:
        icon, state = f.read().splitlines()[:2]
    folder = os.path.basename(os.path.dirname(icon))
    check(folder.startswith("corvane-tray-"), f"the icon stored in a tray folder ({icon!r})")
    check_eq(state, "present", "the stored icon while the indicator was asked for")
    check_eq(tray_folders(session), [], "tray icon folders left after the indicator failed")

    for real in libraries:
        subprocess.run(["umount", real], check=True)
    hide_indicator_libraries()
    stderr = run_failing_start(session)
    check("Failed to setup app: tray icon: no indicator library found (tried libayatana-appindicator3.so.1, "
          "libappindicator3.so.1, libayatana-appindicator3.so, libappindicator3.so)" in stderr,
          f"the fatal message ({stderr[-400:]!r})")
    check_eq(tray_folders(session), [], "tray icon folders left in the runtime folder")


def icon_folder_removed_at_quit(session):
    """The icon file the indicator reads lives in the runtime folder while the
    shell runs and is gone once "quit" has ended it."""
    shell = session.start("shell", [session.shell])
    wait_for(lambda: x_mapped(MAIN_TITLE), "the main window on screen", timeout=90)
    tray = Tray(session.bus, shell.pid)
    folder = f"corvane-tray-{shell.pid}"
    check_eq(tray_folders(session), [folder], "the tray icon folder while running")
    check(os.path.isfile(os.path.join(session.env["XDG_RUNTIME_DIR"], folder, "main.png")), "the stored icon")
    node = os.path.realpath(session.env["CORVANE_NODE_BIN"])
    child = (children_of(shell.pid, node) or [None])[0]
    tray.click("退出")
    try:
        status = shell.wait(30 * TIME_SCALE)
    except subprocess.TimeoutExpired:
        raise Failure("the shell did not end after quit") from None
    check_eq(status, 0, "exit status after quit")
    check_eq(tray_folders(session), [], "tray icon folders left after quit")
    if child:
        wait_for(lambda: not alive(child), "the server child gone", timeout=5)


def dead_pid():
    """The id of a process that has ended (ids are not reused soon in the scenario's own namespace)."""
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


def ends_on_signal(signum, session):
    """A logout's SIGTERM, a terminal's SIGINT or SIGHUP ends the shell as "quit" does: status 0,
    the server child gone, the tray folder removed. At start, the folders that shells which never
    got that far left behind are removed; folders of running processes and other names stay."""
    runtime = session.env["XDG_RUNTIME_DIR"]
    stale = [f"corvane-tray-{dead_pid()}", f"corvane-tray-{dead_pid()}"]
    kept = [f"corvane-tray-{os.getpid()}", "corvane-tray-notes"]
    for name in stale + kept:
        os.makedirs(os.path.join(runtime, name))
        with open(os.path.join(runtime, name, "main.png"), "wb") as f:
            f.write(b"png")
    shell = session.start("shell", [session.shell])
    wait_for(lambda: x_mapped(MAIN_TITLE), "the main window on screen", timeout=90)
    Tray(session.bus, shell.pid)
    own = f"corvane-tray-{shell.pid}"
    check_eq(tray_folders(session), sorted(kept + [own]), "tray folders while running")
    node = os.path.realpath(session.env["CORVANE_NODE_BIN"])
    wait_for(lambda: children_of(shell.pid, node), "the server child", timeout=30)
    child = children_of(shell.pid, node)[0]
    shell.send_signal(signum)
    try:
        status = shell.wait(30 * TIME_SCALE)
    except subprocess.TimeoutExpired:
        raise Failure(f"the shell did not end on {signal.Signals(signum).name}") from None
    check_eq(status, 0, f"exit status after {signal.Signals(signum).name}")
    check_eq(tray_folders(session), sorted(kept), "tray folders after the shell ended")
    wait_for(lambda: not alive(child), "the server child gone", timeout=5)


def catches(pid, signum, program):
    """Whether `program` runs as `pid` with a handler of its own for `signum` (SigCgt in /proc)."""
    try:
        if os.path.realpath(f"/proc/{pid}/exe") != program:
            return False  # not yet exec'd: what shows is the parent's
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (signum - 1) & 1)
    except OSError:
        pass
    return False


def gtk_loaded(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "libgtk-3" in f.read()


def ends_on_early_signals(session):
    """A signal during start-up, from the first instant on, ends the shell with status 0 once the
    start can stop cleanly, leaving no server child and no tray folder: at 0.1 s the module is not
    even loaded, later GTK, the windows or the server child are on their way."""
    node = os.path.realpath(session.env["CORVANE_NODE_BIN"])
    program = os.path.realpath(session.shell)
    moments = [(signal.SIGTERM, 0.1), (signal.SIGINT, 0.1), (signal.SIGHUP, 0.1), (signal.SIGTERM, 0.3),
               (signal.SIGINT, 0.3), (signal.SIGHUP, 0.3), (signal.SIGTERM, 1.0), (signal.SIGHUP, 2.5)]
    for signum, after in moments:
        what = f"{signal.Signals(signum).name} {after} s after start"
        shell = session.start(f"shell-{signal.Signals(signum).name}-{after}", [session.shell])
        # Moments count from the program's own first lines: before them the loader (and, in the
        # sanitizer build, its run time) is still setting the process up, which a loaded machine
        # can stretch past 0.1 s.
        wait_for(lambda: catches(shell.pid, signum, program), f"the shell's first lines before {what}",
                 timeout=30, step=0.001)
        # Taken before the toolkit is even loaded, not once GTK is up.
        check(not gtk_loaded(shell.pid), f"{signal.Signals(signum).name} is taken before GTK is loaded")
        time.sleep(after)  # the moment of the signal, not a wait for anything
        shell.send_signal(signum)
        try:
            status = shell.wait(60 * TIME_SCALE)
        except subprocess.TimeoutExpired:
            raise Failure(f"the shell did not end on {what}") from None
        check_eq(status, 0, f"exit status after {what}")
        check_eq(tray_folders(session), [], f"tray folders after {what}")
        wait_for(lambda: not pids_running(node), f"no server child after {what}", timeout=5)


def ends_on_signal_while_module_loads(session):
    """A signal while the front loads the shell module (sent by the preloaded signal_at_load library):
    the shell ends with status 0 and starts nothing at all, no data folder, no server child, no tray
    folder, no log line of its start."""
    # LD_PRELOAD splits its value at blanks: the library goes by a link in the session's own folder.
    preload, mark = os.path.join(session.root, "signal_at_load.so"), os.path.join(session.root, "signal-sent")
    os.symlink(os.environ["CV_TEST_SIGNAL_AT_LOAD_LIBRARY"], preload)
    env = dict(session.env, LD_PRELOAD=preload, CV_TEST_SIGNAL_AT_LOAD="libcorvane-desktop-shell.so",
               CV_TEST_SIGNAL_AT_LOAD_MARK=mark)
    shell = session.start("shell-signal-at-load", [session.shell], env=env)
    try:
        status = shell.wait(60 * TIME_SCALE)
    except subprocess.TimeoutExpired:
        raise Failure("the shell did not end on a signal while its module loaded") from None
    check(os.path.exists(mark), "the signal was sent while the module loaded")
    check_eq(status, 0, "exit status after a signal while the module loaded")
    check(not os.path.exists(session.data_dir()), "no data folder was made")
    check_eq(tray_folders(session), [], "tray folders after a signal while the module loaded")
    check_eq(session.shell_log(), "", "the shell's log after a signal while the module loaded")
    check(not pids_running(os.path.realpath(session.env["CORVANE_NODE_BIN"])), "no server child")


def folder_mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def page_storage_private(session):
    """The web views' data and cache folders are the user's alone: made 0700, and an existing
    folder that others could read is tightened. What WebKit writes inside is left as it is."""
    webview = os.path.join(session.state_dir(), "webview")
    cache = os.path.join(webview, "cache")
    os.makedirs(os.path.join(webview, "localstorage"), mode=0o755)
    os.chmod(webview, 0o755)
    inside = os.path.join(webview, "localstorage", "kept.txt")
    with open(inside, "w") as f:
        f.write("x")
    os.chmod(inside, 0o644)
    shell = session.start("shell", [session.shell])
    wait_for(lambda: x_mapped(MAIN_TITLE), "the main window on screen", timeout=90)
    check_eq(oct(folder_mode(webview)), oct(0o700), "mode of the existing web view data folder")
    check_eq(oct(folder_mode(cache)), oct(0o700), "mode of the new web view cache folder")
    check_eq(oct(folder_mode(inside)), oct(0o644), "mode of a file inside")
    shell.send_signal(signal.SIGTERM)
    shell.wait(30)

    # A first start in a fresh home. The ended shell's web and network processes end on their own
    # a moment later and may still write into the folder until then.
    def removed():
        shutil.rmtree(webview, ignore_errors=True)
        return not os.path.exists(webview)
    wait_for(removed, "the web view folder removed once the ended shell's web processes let go")
    shell = session.start("shell-fresh", [session.shell])
    wait_for(lambda: x_mapped(MAIN_TITLE), "the main window on screen again", timeout=90)
    for path in (webview, cache):
        check_eq(oct(folder_mode(path)), oct(0o700), f"mode of {os.path.relpath(path, session.home)}")
    shell.send_signal(signal.SIGTERM)
    shell.wait(30)


SCENARIOS = {
    "no_indicator_library": no_indicator_library,
    "icon_folder_removed_at_quit": icon_folder_removed_at_quit,
    "ends_on_sigterm": functools.partial(ends_on_signal, signal.SIGTERM),
    "ends_on_sigint": functools.partial(ends_on_signal, signal.SIGINT),
    "ends_on_sighup": functools.partial(ends_on_signal, signal.SIGHUP),
    "ends_on_early_signals": ends_on_early_signals,
    "ends_on_signal_while_module_loads": ends_on_signal_while_module_loads,
    "page_storage_private": page_storage_private,
}

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv))
