"""End-to-end scenarios of the task-ball page in the real shell (WebKit).
Usage (see run-isolated.sh):
    bubble_scenarios.py <scenario> <shell binary> <source dir> <artefact dir>"""

import base64
import json
import os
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

# Counts pixels of a screenshot, 21 to 24 px from the ball's centre, that carry the
# halo's amber tint (the drop shadow below the ball is grey).
TINTED_RING = """
const [b64, done] = arguments;
const box = document.querySelector('.bubble-ball').getBoundingClientRect();
const scale = window.devicePixelRatio || 1;
const img = new Image();
img.onload = () => {
  const c = document.createElement('canvas');
  c.width = img.width;
  c.height = img.height;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  const cx = (box.left + box.width / 2) * scale, cy = (box.top + box.height / 2) * scale;
  let ring = 0, tinted = 0;
  for (let y = 0; y < c.height; y++)
    for (let x = 0; x < c.width; x++) {
      const r = Math.hypot(x + 0.5 - cx, y + 0.5 - cy) / scale;
      if (r < 21 || r > 24) continue;
      ring++;
      const i = (y * c.width + x) * 4;
      if (d[i] - d[i + 2] > 30) tinted++;
    }
  done([ring, tinted]);
};
img.onerror = () => done(['unreadable', 0]);
img.src = 'data:image/png;base64,' + b64;
"""


def bubble_waiting_halo(session):
    """The task ball turns amber with a count when a session waits for the
    user, and its halo draws a ring around it (screenshot in the artefacts)."""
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

        # The frozen frame reaches the window a frame or two later: read screenshots until it shows.
        shot = os.path.join(session.artefacts, "task-ball-waiting.png")

        def halo_drawn():
            wd.screenshot(shot)
            with open(shot, "rb") as f:
                png = base64.b64encode(f.read()).decode()
            ring, tinted = wd.execute_async(TINTED_RING, png)
            check(isinstance(ring, int) and ring > 0, f"the screenshot read back in the page ({ring})")
            return tinted >= 20 or None
        wait_for(halo_drawn, "pixels 21-24 px from the ball's centre showing the halo")
    finally:
        wd.quit()


SCENARIOS = {
    "bubble_waiting_halo": bubble_waiting_halo,
}

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv))
