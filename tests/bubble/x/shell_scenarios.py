#!/usr/bin/env python3
"""The task ball in the whole shell with its own page, under the window managers of common desktops
(openbox, xfwm4, icewm), with and without a compositor, and on two monitors (Xorg with the dummy
driver). The pointer is xdotool's, the toast comes from the stand-in agent server's notification of a
finished turn, and what counts is what the X server shows and what desktop.json holds.
Prints one line per check and closes with "N passed, N failed".
Usage (inside tests/e2e/run-isolated.sh, for the ports and the session bus):
    shell_scenarios.py <scenario> <shell binary> <source dir> <artefact dir>"""

import itertools
import os
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e"))
from run_x_tests import (TIME_SCALE, BallWindow, Checks, XServer, black_in_toast, saved_position,  # noqa: E402
                         screenshot, steps, wait_until)
from harness import MAIN_TITLE, Session  # noqa: E402
from bubble_scenarios import stand_in  # noqa: E402
from scenarios import server_keys  # noqa: E402

BALL = 48
OPENED = 260  # the panel's and the toast's width
TOAST_H, PANEL_H = 60, 300
# The page's finished-turn message stays 6 s; then the toast collapses.
MESSAGE_S = 6.0
# The page starts the window manager's move once the pointer has moved this far while pressed.
NUDGE = (6, 0)
AWAY = ("960", "1070")  # a point no ball of these scenarios stands on


class Desk:
    """The shell on an X server of its own, with its stand-in agent server and the ball's window."""

    def __init__(self, x, shell, source_dir, artefacts):
        self.x = x
        # The session's programs (the shell, its bus services) use this X server.
        os.environ["DISPLAY"] = x.display
        self.session = Session(shell, source_dir, artefacts, window_manager=False)
        self.state = self.session.state_dir()
        self.ball = BallWindow(x)
        self.turns = itertools.count(1)
        self.shown_at = 0.0
        self.session.start("shell", [self.session.shell])

    def started(self):
        """True once the ball is on screen, collapsed, with its page loaded."""
        shown = wait_until(lambda: self.ball.window and self.ball.geometry()["map"] == "IsViewable", 60)
        loaded = wait_until(lambda: "bubble page Finished" in self.session.shell_log(), 30)
        time.sleep(0.5)  # the page's scripts set up its handlers once it has loaded
        return bool(shown and loaded) and wait_until(lambda: self.ball.rect()[2:] == (BALL, BALL), 5)

    def close(self):
        self.session.close()

    def focused(self):
        """The title of the window that has the input focus."""
        return self.x.run("sh", "-c", "xdotool getwindowfocus getwindowname").stdout.strip()

    def toast(self):
        """A finished turn, as the server announces it: the ball shows its toast. Answers the toast's
        rectangle, or None when the page showed none."""
        http = wait_until(lambda: self._http(), 30)
        if not http:
            return None
        # The page may still be connecting to the server's stream: tell it again until it shows.
        for _ in range(20):
            turn = next(self.turns)
            stand_in(http, "/__page__/notify", {"kind": "turn_completed", "sessionId": f"turn-{turn}",
                                                  "data": {"sessionName": f"Task {turn}"}})
            self.shown_at = time.monotonic()
            if wait_until(lambda: self.ball.rect()[2:] == (OPENED, TOAST_H), 1.5):
                return self.ball.rect()
        return None

    def _http(self):
        try:
            return server_keys(self.session)[0]
        except (OSError, ValueError, KeyError):
            return None

    def saved(self, want, timeout=3.0):
        """The saved place once it is `want`, or what it is after `timeout`."""
        return saved_position(self.state, want, timeout)

    def saved_other_than(self, place):
        """The saved place when one is saved and it is not `place`."""
        saved = self.saved(None, 0)
        return saved if None not in saved and saved != tuple(place) else None

    def drag(self, grip, to, hold=0.0, during=None):
        """Presses the ball at the screen point `grip`, drags it to the pointer position `to`, holds
        there, releases and takes the pointer away. `during` is called while the button is still held.
        Answers where the ball's top-left corner goes by the pointer's travel."""
        x = self.x
        before = self.ball.rect()
        # Pressed as the pointer arrives: resting on the ball opens the panel.
        x.run("xdotool", "mousemove", str(grip[0]), str(grip[1]), "mousedown", "1")
        # The press collapses an opened ball first; the next move asks for the window manager's move.
        wait_until(lambda: self.ball.rect()[2:] == (BALL, BALL), 3)
        time.sleep(0.1)
        start = (grip[0] + NUDGE[0], grip[1] + NUDGE[1])
        x.run("xdotool", "mousemove", str(start[0]), str(start[1]))
        time.sleep(0.4 * TIME_SCALE)  # the window manager takes the pointer a moment after it is asked to
        for px, py in steps(start, to):
            x.run("xdotool", "mousemove", str(px), str(py))
            time.sleep(0.03)
        time.sleep(hold)
        if during:
            during()
        x.run("xdotool", "mouseup", "1", "mousemove", *AWAY)
        ball_x = before[0] + before[2] - BALL  # the ball is the opened window's top-right square
        return ball_x + to[0] - start[0], before[1] + to[1] - start[1]

    def hover(self, at):
        """Rests the pointer on the ball at `at` (its top-left corner); answers the panel's rectangle."""
        self.away()
        time.sleep(0.2)
        self.x.run("xdotool", "mousemove", str(at[0] + BALL // 2), str(at[1] + BALL // 2))
        if not wait_until(lambda: self.ball.rect()[2:] == (OPENED, PANEL_H), 3):
            return None
        return self.ball.rect()

    def away(self):
        self.x.run("xdotool", "mousemove", *AWAY)

    def explain(self, at):
        """After a panel that did not close: the shell's last words, and whether a second visit
        closes it (the page missed the pointer's leave) or not (the shell dropped the collapse).
        Only prints; the failure stands."""
        for line in self.session.shell_log().splitlines()[-12:]:
            print(f"  desktop.log: {line}")
        self.hover(at)
        self.away()
        placed = (*at, BALL, BALL)
        print(f"  a second visit leaves {self.ball.settle(placed)}, where the ball belongs at {placed}")
        sys.stdout.flush()


def wm_home(x, workdir):
    """The window manager started on `x` keeps its settings in a home of its own."""
    home = os.path.join(workdir, "wm-home")
    x.env = dict(x.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                 XDG_CACHE_HOME=os.path.join(home, ".cache"))


def inside(rect, area):
    return (rect is not None and None not in rect and area[0] <= rect[0] and area[1] <= rect[1]
            and rect[0] + rect[2] <= area[0] + area[2] and rect[1] + rect[3] <= area[1] + area[3])


def panel_cycle(c, d, name, at, area, rest=False):
    """Hovering the ball at `at` opens the panel inside the ball's monitor `area`; with `rest`, the
    pointer then stays where the ball stood; when the pointer leaves, the ball stands at `at` again."""
    placed = (*at, BALL, BALL)
    panel = d.hover(at)
    c.check(f"{name}: hovering the ball at {at} opens the panel on its monitor", inside(panel, area), panel)
    if rest and panel:
        rests_open(c, d, name, at)
    d.away()
    if not c.near(f"{name}: after the panel at {at} the ball is back", d.ball.settle(placed), placed):
        d.explain(at)
    time.sleep(0.3)


def rests_open(c, d, name, at):
    """In a corner the opened panel is pushed away from under the pointer resting on the ball; the
    spot where the ball stood stays the window's, so the panel stays open (its move may still come)
    instead of closing and opening again while the pointer rests. Leaves the ball collapsed."""
    shown = [d.ball.rect()]
    end = time.monotonic() + 3 * TIME_SCALE
    while time.monotonic() < end:
        rect = d.ball.rect()
        if rect != shown[-1]:
            shown.append(rect)
        time.sleep(0.03)
    c.check(f"{name}: the pointer resting where the ball stood at {at} keeps the panel open",
            len(shown) <= 2 and shown[-1][2:] == (OPENED, PANEL_H), f"{len(shown) - 1} changes: {shown[:8]}")
    # That spot is an island of the window's shape: leaving it onto the empty strip above is a leave.
    d.x.run("xdotool", "mousemove", str(at[0] + BALL // 2), str(at[1] - 100))
    placed = (*at, BALL, BALL)
    c.near(f"{name}: the pointer leaving where the ball stood at {at} closes the panel", d.ball.settle(placed),
           placed)


def strip_cycle(c, d, name, at):
    """Where the opened panel is not pushed from an edge, the pointer leaving the ball downwards
    crosses the empty strip beside the panel: that is outside the window's cut shape, so the page
    must take it as a leave and the ball comes back with the pointer resting there."""
    placed = (*at, BALL, BALL)
    d.saved(at)  # the drag that brought the ball here has ended
    panel = d.hover(at)
    c.check(f"{name}: hovering the ball at {at} opens the panel there", panel == (at[0] + BALL - OPENED, at[1], OPENED,
                                                                                PANEL_H), panel)
    d.x.run("xdotool", "mousemove", str(at[0] + BALL // 2), str(at[1] + PANEL_H // 2))
    c.near(f"{name}: the pointer on the empty strip under the ball at {at} closes the panel", d.ball.settle(placed),
           placed)
    d.away()
    time.sleep(0.3)


def toast_cycle(c, d, name, at, area, whole_check):
    """A server message opens the toast inside the ball's monitor `area`, drawn whole; when it ends
    the ball stands at `at` again and that is still the saved place."""
    placed = (*at, BALL, BALL)
    strip = d.toast()
    c.check(f"{name}: the toast at {at} opens on the ball's monitor", inside(strip, area), strip)
    if strip and whole_check:
        time.sleep(0.5)
        black = black_in_toast(d.x, strip)
        c.check(f"{name}: the toast at {at} is drawn whole", black == [],
                f"black at {(black or [])[:6]} of {len(black or [])}")
    c.near(f"{name}: after the toast at {at} the ball is back", d.ball.settle(placed, MESSAGE_S + 3), placed)
    c.check(f"{name}: the saved place is still {at}", d.saved(at) == at)


def scenario_wm(c, shell, source_dir, artefacts, workdir, wm, compositor=None):
    """A 2 s drag with a toast showing, the gestures right after a drag, drops into each corner, and
    the panel and the toast at the edges, under one window manager."""
    name = " ".join(wm[:1] + ([compositor[0]] if compositor else []))
    x = XServer("xvfb", workdir)
    wm_home(x, workdir)
    d = None
    try:
        ready = x.start_icewm() if wm[0] == "icewm" else x.start_wm(*wm)
        if not c.check(f"{name}: the window manager runs", ready):
            return
        if compositor:
            x.spawn(*compositor)
        area = x.workarea() or (0, 0, *x.screen())
        left, top, width, height = area
        d = Desk(x, shell, source_dir, artefacts)
        if not c.check(f"{name}: the shell shows the ball", d.started(), d.ball.rect()):
            return
        # Managers that focus every window they map must not take the keyboard from the console.
        c.check(f"{name}: the ball shows without taking the focus", d.focused() == MAIN_TITLE, d.focused())

        # A 2 s drag with the toast showing, to (100,500): it lasts until the release, the toast opens
        # again there (pushed onto the screen), and when it ends the ball stands where it was dropped,
        # which is the saved place.
        home = d.ball.rect()[:2]
        strip = d.toast()
        if not c.check(f"{name}: the toast opens", strip is not None, d.ball.rect()):
            return
        held = []
        log_before = len(d.session.shell_log())

        def while_held():
            held.append((d.ball.rect(), "bubble drag:" in d.session.shell_log()[log_before:]))
        grip = (strip[0] + strip[2] - BALL // 2, strip[1] + BALL // 2)
        aim = d.drag(grip, (left + 100 + BALL // 2 + NUDGE[0], top + 500 + BALL // 2), hold=2.0, during=while_held)
        released = time.monotonic()
        c.check(f"{name}: the drag has not ended while the button is held",
                held and held[0][0][2:] == (BALL, BALL) and not held[0][1], held)
        reopened = wait_until(lambda: (lambda r: r if r[2:] == (OPENED, TOAST_H) else None)(d.ball.rect()), 2)
        # The window manager may take up its move a few pixels late: the place saved at the drag's
        # end is the drop's, and from here on the ball must show exactly that place.
        dropped = wait_until(lambda: d.saved_other_than(home), 3)
        c.near(f"{name}: the place saved is where the ball was dropped", dropped, aim, tol=8)
        if not dropped:
            return
        if released - d.shown_at < MESSAGE_S - 1:  # else its message is over
            want = (max(left, dropped[0] + BALL - OPENED), dropped[1], OPENED, TOAST_H)
            # The grown window is moved a moment after its resize: a slow run shows the new size at the
            # old corner first. What counts is where the toast settles.
            settled = wait_until(lambda: (lambda r: r if all(abs(g - w) <= 1 for g, w in zip(r, want)) else None)(
                d.ball.rect()), 2) if reopened else None
            c.near(f"{name}: the toast opens again where the ball was dropped", settled or reopened, want)
        placed = (*dropped, BALL, BALL)
        c.near(f"{name}: after the toast the ball stands where it was dropped", d.ball.settle(placed, MESSAGE_S + 3),
               placed)
        c.check(f"{name}: the dropped place is saved", d.saved(dropped) == dropped)

        # Right after a drag the page gets the pointer as always: hovering opens the panel, and the
        # next press drags the ball, also a press right after that drag.
        panel_cycle(c, d, name, dropped, area)
        at = dropped
        for step in ((300, -100), (200, 0)):
            grip = (at[0] + BALL // 2, at[1] + BALL // 2)
            moved = d.drag(grip, (grip[0] + step[0], grip[1] + step[1]))
            # A drag that did not take leaves the ball where it was; a few pixels late is the manager's way.
            c.near(f"{name}: a drag right after a drag moves the ball by {step}",
                   d.ball.settle((*moved, BALL, BALL)), (*moved, BALL, BALL), tol=8)
            at = d.ball.rect()[:2]
        strip_cycle(c, d, name, at)

        # Into each corner: on screen, the saved place is the shown one. At the bottom corners the
        # panel and the toast open and close with the ball back in place.
        right, bottom = left + width - BALL, top + height - BALL
        for pointer, want in (((left + width - 5, top + height - 5), (right, bottom)),
                              ((left + 5, top + height - 5), (left, bottom)),
                              ((left + 5, top + 5), (left, top)),
                              ((left + width - 5, top + 5), (right, top))):
            d.drag((at[0] + BALL // 2, at[1] + BALL // 2), pointer)
            placed = (*want, BALL, BALL)
            c.near(f"{name}: dropped at {pointer}, the ball is on screen", d.ball.settle(placed), placed)
            c.check(f"{name}: the saved place at {pointer} is the shown one", d.saved(want) == want,
                    f"{d.saved(want)} shown {d.ball.rect()}")
            if want[1] == bottom:
                time.sleep(0.3)
                panel_cycle(c, d, name, want, area, rest=want[0] == right)
                toast_cycle(c, d, name, want, area, whole_check=not compositor)
            at = want
        screenshot(x, (0, 0, *x.screen()), os.path.join(artefacts, "screen.png"), pad=0)
    finally:
        if d:
            d.close()
        x.stop()


def scenario_monitors(c, shell, source_dir, artefacts, workdir):
    """Two heads side by side: the ball dragged onto the second stays there, and the panel and the
    toast opened there, at its left edge and in its bottom corner, bring it back there."""
    if not shutil.which("Xorg") or not os.path.exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"):
        c.check("Xorg with the dummy driver is installed", False)
        return
    x = XServer("xorg", workdir)
    wm_home(x, workdir)
    d = None
    try:
        x.randr("--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--primary")
        x.run("xrandr", "--addmode", "DUMMY1", "1280x1024")
        x.randr("--output", "DUMMY1", "--mode", "1280x1024", "--pos", "1920x0")
        if not c.check("openbox runs on two monitors", x.start_wm("openbox")):
            return
        second = (1920, 0, 1280, 1024)
        d = Desk(x, shell, source_dir, artefacts)
        if not c.check("the shell shows the ball", d.started(), d.ball.rect()):
            return
        at = d.ball.rect()[:2]
        for pointer, want in (((2500, 500), None), ((1930, 300), (1920, 276)), ((3195, 1019), (3152, 976))):
            aim = d.drag((at[0] + BALL // 2, at[1] + BALL // 2), pointer)
            # Inside the second monitor the window manager may take up its move a few pixels late.
            shown = d.ball.settle((*(want or aim), BALL, BALL))
            c.near(f"dropped at {pointer}, the ball is on the second monitor", shown, (*(want or aim), BALL, BALL),
                   tol=1 if want else 8)
            want = want or shown[:2]
            c.check(f"the saved place at {pointer} is the shown one", d.saved(want) == want)
            if pointer != (2500, 500):
                time.sleep(0.3)
                panel_cycle(c, d, "second monitor", want, second, rest=want[1] > 900)
                toast_cycle(c, d, "second monitor", want, second, whole_check=False)
            at = d.ball.rect()[:2]
    finally:
        if d:
            d.close()
        x.stop()


SCENARIOS = {
    "openbox": lambda *a: scenario_wm(*a, ["openbox"]),
    "openbox_xcompmgr": lambda *a: scenario_wm(*a, ["openbox"], ["xcompmgr"]),
    "xfwm4": lambda *a: scenario_wm(*a, ["xfwm4", "--compositor=off"]),
    "xfwm4_composited": lambda *a: scenario_wm(*a, ["xfwm4", "--compositor=on"]),
    "icewm": lambda *a: scenario_wm(*a, ["icewm"]),
    "monitors": scenario_monitors,
}


def main(argv):
    name, shell, source_dir, artefacts = argv[1:5]
    artefacts = os.path.join(artefacts, f"ball-{name}")
    os.makedirs(artefacts, exist_ok=True)
    c = Checks()
    with tempfile.TemporaryDirectory(prefix="cv-ball-x-") as workdir:
        try:
            SCENARIOS[name](c, shell, source_dir, artefacts, workdir)
        except Exception as e:  # a crash of the harness is a failure, never a pass
            c.check("scenario ran to the end", False, repr(e))
    print(f"{c.passed} passed, {c.failed} failed")
    return 0 if c.failed == 0 and c.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
