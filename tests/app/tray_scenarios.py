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
