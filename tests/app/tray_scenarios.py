"""The real shell and its tray: no indicator library stops start-up, and the
tray icon's folder in the runtime folder goes away at exit. Usage (run through
tests/e2e/run-isolated.sh, which gives each scenario its own mount namespace):
    tray_scenarios.py <scenario> <shell binary> <source dir> <artefact dir>"""

import glob
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import (MAIN_TITLE, Failure, Tray, alive, check, check_eq, children_of, pids_running,  # noqa: E402
                     run_scenarios, wait_for, x_mapped)

INDICATOR_LIBRARIES = ["libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
                       "libappindicator3.so"]


def tray_folders(session):
    return sorted(n for n in os.listdir(session.env["XDG_RUNTIME_DIR"]) if n.startswith("corvane-tray-"))


def hide_indicator_libraries():
    """Every indicator library file becomes an empty one, in this mount
    namespace only, so dlopen finds the names but cannot load them."""
    hidden = set()
    for name in INDICATOR_LIBRARIES:
        for path in glob.glob(f"/usr/lib/*/{name}") + glob.glob(f"/usr/lib/{name}"):
            real = os.path.realpath(path)
            if real not in hidden:
                subprocess.run(["mount", "--bind", "/dev/null", real], check=True)
                hidden.add(real)
    check(hidden, "an indicator library to hide (the other scenarios need one)")


def no_indicator_library(session):
    """Without a loadable indicator library the setup hook fails: start-up
    stops with its message, the server child that was started moments before
    goes too, and no icon folder is left behind."""
    hide_indicator_libraries()
    try:
        shell = subprocess.run([session.shell], env=session.env, capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        raise Failure("the shell did not stop") from None
    stderr = shell.stderr.decode(errors="replace")
    node = os.path.realpath(session.env["CORVANE_NODE_BIN"])
    check("local node ready (shell child)" in session.shell_log(), "a server child was started first")
    check("Failed to setup app: tray icon: no indicator library found (tried libayatana-appindicator3.so.1, "
          "libappindicator3.so.1, libayatana-appindicator3.so, libappindicator3.so)" in stderr,
          f"the fatal message ({stderr[-400:]!r})")
    check(shell.returncode != 0, "a failed start-up ends with a failure status")
    check_eq(pids_running(node), [], "server processes left running")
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
        status = shell.wait(30)
    except subprocess.TimeoutExpired:
        raise Failure("the shell did not end after quit") from None
    check_eq(status, 0, "exit status after quit")
    check_eq(tray_folders(session), [], "tray icon folders left after quit")
    if child:
        wait_for(lambda: not alive(child), "the server child gone", timeout=5)


SCENARIOS = {
    "no_indicator_library": no_indicator_library,
    "icon_folder_removed_at_quit": icon_folder_removed_at_quit,
}

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv))
