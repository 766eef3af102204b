"""Benchmarks of the shell, printed as ratios against floors measured in the
same run. Not a test: nothing here passes or fails on a time.
Usage (see run.sh): bench.py <shell binary> <source dir> <artefact dir>"""

import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "e2e"))
from harness import MAIN_TITLE, Session, Tray, WebDriver, pids_running, wait_for, wm_close, x_mapped  # noqa: E402

ROUND_TRIPS = 400
LAUNCHES = 5

TIME_CALLS = """
const [cmd, n, done] = arguments;
const shell = window.__CV_SHELL__;
(async () => {
  const t0 = performance.now();
  for (let i = 0; i < n; i++) { try { await shell.core.invoke(cmd, {}); } catch (_) {} }
  done((performance.now() - t0) / n);
})();
"""


def time_until_shown(action):
    wm_close(MAIN_TITLE)
    wait_for(lambda: not x_mapped(MAIN_TITLE), "main hidden")
    t0 = time.monotonic()
    action()
    wait_for(lambda: x_mapped(MAIN_TITLE), "main shown", step=0.005)
    return time.monotonic() - t0


def main(shell, source_dir, artefacts):
    session = Session(shell, source_dir, artefacts)
    try:
        wd = WebDriver(session)
        wd.switch_to_page("index")
        # Warm up both paths, then alternate so drift hits both alike.
        wd.execute_async(TIME_CALLS, "app_version", 50)
        wd.execute_async(TIME_CALLS, "__no_such_command__", 50)
        cmd_ms, empty_ms = [], []
        for _ in range(3):
            cmd_ms.append(wd.execute_async(TIME_CALLS, "app_version", ROUND_TRIPS))
            empty_ms.append(wd.execute_async(TIME_CALLS, "__no_such_command__", ROUND_TRIPS))
        c, e = statistics.median(cmd_ms), statistics.median(empty_ms)
        print(f"bridge round trip: app_version {c * 1000:.0f} us, empty (bridge answers 'not found') "
              f"{e * 1000:.0f} us, ratio {c / e:.2f}")

        pid = pids_running(session.shell)[0]
        tray = Tray(session.bus, pid)
        launch, tray_open = [], []
        for _ in range(LAUNCHES):
            launch.append(time_until_shown(
                lambda: subprocess.run([session.shell], env=session.env, check=True, timeout=60)))
            tray_open.append(time_until_shown(lambda: tray.click("打开澜岑AI助手")))
        l, t = statistics.median(launch), statistics.median(tray_open)
        print(f"second launch until the main window shows: {l * 1000:.0f} ms; floor (tray 'open' until shown) "
              f"{t * 1000:.0f} ms; ratio {l / t:.2f}")
        wd.quit()
    finally:
        session.close()


if __name__ == "__main__":
    main(*sys.argv[1:4])
