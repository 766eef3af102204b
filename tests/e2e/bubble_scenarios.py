"""End-to-end scenarios of the task-ball page in the real shell (WebKit).
Usage (see run-isolated.sh):
    bubble_scenarios.py <scenario> <shell binary> <source dir> <artefact dir>"""

import json
import math
import os
import re
import subprocess
import sys
import urllib.request

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Failure, WebDriver, check, check_eq, run_scenarios, wait_for  # noqa: E402
from scenarios import server_keys  # noqa: E402


def stand_in(http, path, body=None):
    """A control request to the stand-in agent server's page routes."""
    req = urllib.request.Request(http + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as resp:
        return json.loads(resp.read())["data"]


# Stops every animation on the page and puts the ball's halo halfway through its cycle.
FREEZE_HALO = """
const ball = document.querySelector('.bubble-ball');
const all = document.getAnimations();
const halo = all.filter(a => a.effect && a.effect.target === ball && a.effect.pseudoElement === '::before');
for (const a of all) a.pause();
for (const a of halo) a.currentTime = a.effect.getComputedTiming().duration * 0.5;
const st = getComputedStyle(ball, '::before');
return [halo.length, st.animationDuration, st.boxShadow];
"""

BALL_TITLE = "澜岑AI助手 · 任务球"

# The ball's box in the page, in window pixels.
BALL_BOX = """
const box = document.querySelector('.bubble-ball').getBoundingClientRect();
const scale = window.devicePixelRatio || 1;
return [box.left * scale, box.top * scale, box.width * scale, box.height * scale, scale];
"""


def x_output(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=20).stdout


def ball_window_origin():
    """The ball window's place on the screen, as the X server has it."""
    ids = x_output("xdotool", "search", "--name", BALL_TITLE).split()
    check(bool(ids), "the ball's X window")
    info = x_output("xwininfo", "-id", ids[0])
    x, y = (int(re.search(key + r":\s+(-?\d+)", info).group(1)) for key in ("Absolute upper-left X",
                                                                             "Absolute upper-left Y"))
    return x, y


def tinted_ring(path, centre, scale):
    """Counts pixels 21 to 24 px from the ball's centre, and those with the halo's amber tint (the
    drop shadow below the ball is grey), in a picture read from the X server: without a
    compositor the ball is drawn without GL, which WebDriver's screenshots cannot see."""
    ring = tinted = 0
    for line in x_output("convert", path, "txt:-").splitlines()[1:]:
        where, _, rest = line.partition(":")
        m = re.search(r"\((\d+),(\d+),(\d+)", rest)
        if not m:
            continue
        px, py = (int(v) for v in where.split(","))
        r = math.hypot(px + 0.5 - centre[0], py + 0.5 - centre[1]) / scale
        if r < 21 or r > 24:
            continue
        ring += 1
        red, _, blue = (int(v) for v in m.groups())
        if red - blue > 30:
            tinted += 1
    return ring, tinted


def bubble_waiting_halo(session):
    """The task ball turns amber with a count when a session waits for the
    user, and its halo draws a ring around it on the screen (picture in the artefacts)."""
    # The halo lies outside the ball: without a compositor the window is cut to the ball and the
    # halo is not on the screen at all.
    compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wd = WebDriver(session)
    try:
        wd.switch_to_page("bubble")
        wait_for(lambda: wd.execute("return document.readyState") == "complete", "the task-ball page")
        http, _, _ = server_keys(session)
        wait_for(lambda: stand_in(http, "/__page__/state")["streams"] > 0, "the page's notification stream")
        stand_in(http, "/__page__/sessions", [
            {"sessionId": f"w{i}", "projectId": "p", "status": "waiting_approval", "name": f"Task {i}"}
            for i in (1, 2)])
        # A notification about a session the page does not know makes it fetch the list again.
        stand_in(http, "/__page__/notify", {"kind": "approval_request", "sessionId": "w1"})
        wait_for(lambda: wd.execute("return !!document.querySelector('.bubble-ball.mode-waiting')"),
                 "the ball in waiting mode")
        check_eq(wd.execute("return document.querySelector('.bubble-count').textContent"), "2", "the count")

        # A loaded machine can read the style before the paused frame is applied: read until it is.
        frozen = []

        def halo_frozen():
            frozen[:] = wd.execute(FREEZE_HALO)
            return "245, 158, 11" in frozen[2] and "0px 0px 0px 0px" not in frozen[2]
        try:
            wait_for(halo_frozen, "the halo's ring at half its animation", timeout=10)
        except Failure:
            pass
        count, duration, shadow = frozen
        check_eq((count, duration), (1, "1.7s"), "the halo animation of waiting mode")
        check("245, 158, 11" in shadow and "0px 0px 0px 0px" not in shadow, f"the halo's ring ({shadow})")

        # The frozen frame reaches the window a frame or two later: read the screen until it shows.
        shot = os.path.join(session.artefacts, "task-ball-waiting.png")
        left, top, width, height, scale = wd.execute(BALL_BOX)
        wx, wy = ball_window_origin()
        pad = round(30 * scale)
        cx, cy = round(wx + left + width / 2), round(wy + top + height / 2)
        crop = f"{2 * pad}x{2 * pad}+{cx - pad}+{cy - pad}"

        def halo_drawn():
            subprocess.run(["import", "-window", "root", "-crop", crop, shot], check=True, timeout=20)
            ring, tinted = tinted_ring(shot, (pad, pad), scale)
            check(ring > 0, f"the screen read back around the ball ({ring})")
            return tinted >= 20 or None
        wait_for(halo_drawn, "pixels 21-24 px from the ball's centre showing the halo")
    finally:
        wd.quit()
        compositor.terminate()
        compositor.wait(10)


SCENARIOS = {
    "bubble_waiting_halo": bubble_waiting_halo,
}

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv))
