#!/usr/bin/env python3
"""X tests of the task ball: a real X server (Xvfb, Xvfb + icewm, or Xorg with the dummy driver and
two monitors), the probe shell, xdotool for the pointer and xwininfo/xprop for what the X server sees.
The whole shell with the ball's own page, under the window managers, is shell_scenarios.py's.
Prints one line per check and closes with "N passed, N failed"."""

import argparse
import ctypes
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

# Waits for a hang grow with the stage's slowness (the sanitizer stage sets the factor).
TIME_SCALE = max(1.0, float(os.environ.get("CV_TEST_TIME_SCALE") or 1))
BALL_TITLE = "澜岑AI助手 · 任务球"


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"PASS {name}")
        else:
            self.failed += 1
            print(f"FAIL {name} {detail}")
        sys.stdout.flush()
        return ok

    def near(self, name, got, want, tol=1):
        ok = got is not None and all(abs(g - w) <= tol for g, w in zip(got, want))
        return self.check(name, ok, f"got {got}, want {want}")


def wait_until(fn, timeout=10.0, step=0.05):
    end = time.monotonic() + timeout * TIME_SCALE
    while True:
        value = fn()
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


class XServer:
    """An X server on a display number it picks itself, and optionally icewm on it."""

    def __init__(self, kind, workdir, width=1920, height=1080):
        self.procs = []
        read_fd, write_fd = os.pipe()
        if kind == "xorg":
            conf = os.path.join(workdir, "xorg.conf")
            with open(conf, "w") as f:
                f.write(XORG_DUMMY_CONF)
            cmd = ["Xorg", "-config", conf, "-noreset", "-nolisten", "tcp", "-logfile",
                   os.path.join(workdir, "xorg.log"), "-displayfd", str(write_fd)]
        else:
            cmd = ["Xvfb", "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
                   "-displayfd", str(write_fd)]
        self.procs.append(subprocess.Popen(cmd, pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                raise RuntimeError("X server did not start")
            number += chunk
        os.close(read_fd)
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)

    def run(self, *args, check=False):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True, check=check)

    def start_icewm(self):
        self.spawn("icewm")
        return wait_until(lambda: self.workarea() is not None and self.workarea()[3] < self.screen()[1], 15)

    def start_wm(self, *cmd):
        """A window manager without a panel: ready once it has claimed the screen (_NET_SUPPORTING_WM_CHECK)."""
        self.spawn(*cmd)
        return wait_until(lambda: "window id" in self.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout, 15)

    def spawn(self, *cmd):
        self.procs.append(subprocess.Popen(list(cmd), env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))

    def randr(self, *args):
        """Changes the outputs, then lets the server probe them again: the dummy driver reports a
        newly lit output as connected only after a probe, and GDK trusts that state."""
        self.run("xrandr", *args)
        self.run("xrandr")

    def screen(self):
        m = re.search(r"dimensions:\s+(\d+)x(\d+)", self.run("xdpyinfo").stdout)
        return (int(m.group(1)), int(m.group(2))) if m else None

    def workarea(self):
        out = self.run("xprop", "-root", "_NET_WORKAREA").stdout
        m = re.search(r"=\s*(-?\d+),\s*(-?\d+),\s*(\d+),\s*(\d+)", out)
        return tuple(int(v) for v in m.groups()) if m else None

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


XORG_DUMMY_CONF = """
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "mon"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "mon"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3840 2160
  EndSubSection
EndSection
"""


class BallWindow:
    """The ball's X window as the X server has it."""

    def __init__(self, x):
        self.x = x
        self._window = None

    @property
    def window(self):
        # A ball created hidden has no X window until it is first shown.
        if self._window is None:
            out = self.x.run("xdotool", "search", "--name", BALL_TITLE).stdout.split()
            self._window = out[0] if out else None
        return self._window

    def geometry(self):
        if self.window is None:
            return {"map": "absent"}
        out = self.x.run("xwininfo", "-id", self.window).stdout
        vals = {}
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            m = re.search(re.escape(key) + r":\s+(-?\d+)", out)
            vals[key] = int(m.group(1)) if m else None
        m = re.search(r"Map State:\s+(\w+)", out)
        vals["map"] = m.group(1) if m else None
        return vals

    def rect(self):
        g = self.geometry()
        return tuple(g.get(k) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))

    def settle(self, want, timeout=3.0):
        """Waits until the window's rectangle is `want` (within a pixel); answers the last one seen."""
        last = [None]

        def ok():
            last[0] = self.rect()
            return all(v is not None for v in last[0]) and all(abs(a - b) <= 1 for a, b in zip(last[0], want))
        wait_until(ok, timeout)
        return last[0]


class Probe(BallWindow):
    """The probe shell: lines in on stdin, replies, notes and log lines out."""

    def __init__(self, exe, x, state_dir, extra_env=None):
        super().__init__(x)
        env = dict(x.env, CORVANE_STATE_DIR=state_dir, HOME=state_dir, XDG_CONFIG_HOME=state_dir,
                   NO_AT_BRIDGE="1", **(extra_env or {}))
        self.lines = queue.Queue()
        self.all = []
        self.proc = subprocess.Popen([exe], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        self.expect("ready", 20)
        self.expect("bubble page Finished", 20)
        time.sleep(0.3)

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            self.all.append(line)
            self.lines.put(line)

    def monitors(self):
        self.send("monitors")
        reply = self.expect("reply ", 5)
        return json.loads(reply[len("reply "):]) if reply else []

    def expect(self, prefix, timeout=5.0):
        end = time.monotonic() + timeout * TIME_SCALE
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            text = line[len("[corvane] "):] if line.startswith("[corvane] ") else line
            if text.startswith(prefix):
                return text
        return None

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def call(self, command, args=None):
        self.send(f"call {command} {json.dumps(args or {})}")
        reply = self.expect("reply ", 5)
        return reply[len("reply "):] if reply else None

    def visible(self, flag):
        self.send(f"visible {1 if flag else 0}")
        return self.expect("reply ", 5)

    def quit(self):
        try:
            self.send("quit")
            self.proc.wait(10)
        except Exception:
            self.proc.kill()


class XRectangle(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort), ("height", ctypes.c_ushort)]


SHAPE_BOUNDING, SHAPE_INPUT = 0, 2


def shape_rects(display, window, kind):
    """The window's shape of that kind as the X server holds it (the whole window when unshaped)."""
    x11, xext = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXext.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xext.XShapeGetRectangles.restype = ctypes.POINTER(XRectangle)
    xext.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                         ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        return None
    count, ordering = ctypes.c_int(0), ctypes.c_int(0)
    got = xext.XShapeGetRectangles(dpy, int(window), kind, ctypes.byref(count), ctypes.byref(ordering))
    rects = [(got[i].x, got[i].y, got[i].width, got[i].height) for i in range(count.value)]
    if got:
        x11.XFree(got)
    x11.XCloseDisplay(ctypes.c_void_p(dpy))
    return rects


def covers(rects, x, y):
    return any(rx <= x < rx + rw and ry <= y < ry + rh for rx, ry, rw, rh in rects or [])


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("pad", ctypes.c_long * 24)]


class XSetWindowAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]


BUTTON_PRESS, BUTTON_PRESS_MASK = 4, 1 << 2
CW_OVERRIDE_REDIRECT, CW_EVENT_MASK, CW_BACK_PIXEL = 1 << 9, 1 << 11, 1 << 1


class Beneath:
    """A window the window manager leaves alone, stacked below everything, that counts the presses it gets."""
    def __init__(self, display, rect):
        self.x11 = x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XCreateWindow.restype = ctypes.c_ulong
        x11.XCreateWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                      ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p,
                                      ctypes.c_ulong, ctypes.POINTER(XSetWindowAttributes)]
        for name in ("XMapWindow", "XLowerWindow", "XDestroyWindow"):
            getattr(x11, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XPending.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = x11.XOpenDisplay(display.encode())
        attrs = XSetWindowAttributes(override_redirect=1, event_mask=BUTTON_PRESS_MASK, background_pixel=0x808080)
        self.win = x11.XCreateWindow(self.dpy, x11.XDefaultRootWindow(self.dpy), *rect, 0, 0, 1, None,
                                     CW_OVERRIDE_REDIRECT | CW_EVENT_MASK | CW_BACK_PIXEL, ctypes.byref(attrs))
        x11.XMapWindow(self.dpy, self.win)
        x11.XLowerWindow(self.dpy, self.win)
        x11.XSync(self.dpy, 0)
        self.count = 0

    def presses(self):
        event = XEvent()
        while self.x11.XPending(self.dpy):
            self.x11.XNextEvent(self.dpy, ctypes.byref(event))
            if event.type == BUTTON_PRESS:
                self.count += 1
        return self.count

    def close(self):
        self.x11.XDestroyWindow(self.dpy, self.win)
        self.x11.XCloseDisplay(self.dpy)


def lands_beneath(x, under, point):
    """Clicks at a screen point; true when the press reached the window beneath."""
    before = under.presses()
    x.run("xdotool", "mousemove", str(point[0]), str(point[1]), "click", "1")
    return bool(wait_until(lambda: under.presses() > before, 2))


def prefs(state_dir):
    try:
        with open(os.path.join(state_dir, "desktop.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def log_text(state_dir):
    try:
        with open(os.path.join(state_dir, "logs", "desktop.log"), encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def write_prefs(state_dir, **values):
    data = {"workspace": None, "keep_awake": False, "bubble_visible": True, "bubble_x": None, "bubble_y": None}
    data.update(values)
    os.makedirs(state_dir, exist_ok=True)
    with open(os.path.join(state_dir, "desktop.json"), "w") as f:
        f.write(json.dumps(data, separators=(",", ":")))


def screenshot(x, rect, path, pad=8):
    if not shutil.which("import"):
        return
    left, top = max(0, rect[0] - pad), max(0, rect[1] - pad)
    x.run("import", "-window", "root", "-crop", f"{rect[2] + 2 * pad}x{rect[3] + 2 * pad}+{left}+{top}", path)


def black_in_toast(x, rect):
    """Black pixels of the toast's strip and ball, read from the X server (WebDriver would ask the
    page, which draws whole either way). The probe's page fills the window with green."""
    rx, ry = rect[0], rect[1]
    out = x.run("import", "-window", "root", "-crop", f"260x60+{rx}+{ry}", "txt:-").stdout
    black, seen = [], 0
    for line in out.splitlines()[1:]:
        where, _, colour = line.partition(":")
        px, py = (int(v) for v in where.split(","))
        # Inside the strip (212x30 at row 8, rounded ends spared) and down the ball's middle.
        if (20 <= px < 190 and 9 <= py < 37) or (px == 236 and 8 <= py < 40):
            seen += 1
            if "#000000" in colour:
                black.append((px, py))
    return black if seen else None


def drag(probe, start, path, hold=0.0):
    """Presses on the ball at `start`, lets its page start the native drag, moves along `path`."""
    x = probe.x
    x.run("xdotool", "mousemove", str(start[0]), str(start[1]))
    time.sleep(0.1)
    x.run("xdotool", "mousedown", "1")
    started = probe.expect("note drag ", 5)
    time.sleep(0.2)  # the window manager takes the pointer a moment after it is asked to
    for px, py in path:
        x.run("xdotool", "mousemove", str(px), str(py))
        time.sleep(0.03)
    time.sleep(hold)
    x.run("xdotool", "mouseup", "1")
    return started


def steps(a, b, n=12):
    return [(round(a[0] + (b[0] - a[0]) * i / n), round(a[1] + (b[1] - a[1]) * i / n)) for i in range(1, n + 1)]


def saved_position(state_dir, want, timeout=3.0):
    def ok():
        p = prefs(state_dir)
        return (p.get("bubble_x"), p.get("bubble_y")) == want
    wait_until(ok, timeout)
    p = prefs(state_dir)
    return (p.get("bubble_x"), p.get("bubble_y"))


# --- scenarios -------------------------------------------------------------------------------

def scenario_plain(c, exe, workdir, artifacts):
    x = XServer("xvfb", workdir)
    state = os.path.join(workdir, "state")
    try:
        p = Probe(exe, x, state)
        c.near("default position beside the right edge", p.rect(), (1860, 516, 48, 48))
        c.check("diagnostics line", wait_until(lambda: "bubble window: visible=Ok(true) position=Ok((1860, 516)) "
                                               "size=Ok((48, 48)) scale=Ok(1.0)" in log_text(state), 3))
        screenshot(x, p.rect(), os.path.join(artifacts, "plain-collapsed.png"))

        c.check("layout panel answers null", p.call("bubble_set_layout", {"layout": "panel"}) == "null")
        c.near("panel keeps the top-right corner", p.settle((1648, 516, 260, 300)), (1648, 516, 260, 300))
        screenshot(x, p.rect(), os.path.join(artifacts, "plain-panel.png"))
        time.sleep(0.3)
        p.call("bubble_set_layout", {"layout": "toast"})
        c.near("toast", p.settle((1648, 516, 260, 60)), (1648, 516, 260, 60))
        screenshot(x, p.rect(), os.path.join(artifacts, "plain-toast.png"))
        time.sleep(0.3)
        c.check("drag of an expanded ball answers false", p.call("bubble_drag") == "false")
        c.near("and collapses it", p.settle((1860, 516, 48, 48)), (1860, 516, 48, 48))

        c.check("a drag without a pressed button is refused", p.call("bubble_drag") == "false")
        time.sleep(0.6)
        x.run("xdotool", "mousemove", "300", "300")
        time.sleep(0.3)
        c.near("refused drag does not stick to the pointer", p.rect(), (1860, 516, 48, 48))

        started = drag(p, (1884, 540), steps((1884, 540), (1000, 300)))
        c.check("page starts a native drag", started == "note drag true", started)
        c.check("drag end event reaches the page", p.expect("note drag-end", 5) is not None)
        c.near("ball follows the pointer", p.settle((976, 276, 48, 48)), (976, 276, 48, 48))
        c.check("drag statistics line", re.search(r"bubble drag: \d+ frames / \d+ms, max_step=[\d.]+px, "
                                                  r"corrections=0, from=\(1860\.0,516\.0\) to=\(976\.0,276\.0\)",
                                                  log_text(state)), log_text(state)[-400:])
        c.check("drag end saves the position", saved_position(state, (976, 276)) == (976, 276))

        drag(p, (1000, 300), steps((1000, 300), (5, 5)))
        p.expect("note drag-end", 5)
        c.near("dragged past the corner, it stays inside", p.settle((0, 0, 48, 48)), (0, 0, 48, 48))
        c.check("and that position is saved", saved_position(state, (0, 0)) == (0, 0))

        p.send('call bubble_open_main {"target": {"view": "tasks", "id": 7}}')
        c.check("open-target reaches the console", p.expect('note open-target {"view":"tasks","id":7}', 5) is not None)

        p.visible(False)
        c.check("tray hides the ball", wait_until(lambda: p.geometry()["map"] == "IsUnMapped", 3))
        c.check("hidden is remembered", prefs(state).get("bubble_visible") is False)
        p.visible(True)
        c.check("tray shows it again", wait_until(lambda: p.geometry()["map"] == "IsViewable", 3))
        p.quit()

        p = Probe(exe, x, state)
        c.near("next start opens at the saved place", p.rect(), (0, 0, 48, 48))
        p.quit()

        write_prefs(state, bubble_x=5000, bubble_y=300)
        p = Probe(exe, x, state)
        c.near("a saved place off every monitor is pulled back", p.rect(), (1872, 300, 48, 48))
        c.check("and the corrected place is saved", saved_position(state, (1872, 300)) == (1872, 300))
        p.quit()
    finally:
        x.stop()


def scenario_scale2(c, exe, workdir, artifacts):
    x = XServer("xvfb", workdir, 3840, 2160)
    state = os.path.join(workdir, "state")
    try:
        p = Probe(exe, x, state, {"GDK_SCALE": "2"})
        c.near("default position in physical pixels", p.rect(), (3720, 1032, 96, 96))
        c.check("diagnostics line shows scale 2", wait_until(lambda: "scale=Ok(2.0)" in log_text(state), 3))
        p.call("bubble_set_layout", {"layout": "panel"})
        c.near("panel at scale 2", p.settle((3296, 1032, 520, 600)), (3296, 1032, 520, 600))
        screenshot(x, p.rect(), os.path.join(artifacts, "scale2-panel.png"))
        time.sleep(0.3)
        p.call("bubble_set_layout", {"layout": "collapsed"})
        c.near("collapsed again", p.settle((3720, 1032, 96, 96)), (3720, 1032, 96, 96))
        drag(p, (3768, 1080), steps((3768, 1080), (2048, 648)))
        c.check("drag ends at scale 2", p.expect("note drag-end", 5) is not None)
        c.near("dragged ball", p.settle((2000, 600, 96, 96)), (2000, 600, 96, 96))
        c.check("logical position saved", saved_position(state, (1000, 300)) == (1000, 300))
        p.quit()
    finally:
        x.stop()


def scenario_icewm(c, exe, workdir, artifacts):
    x = XServer("xvfb", workdir)
    state = os.path.join(workdir, "state")
    try:
        if not c.check("icewm publishes a work area", x.start_icewm()):
            return
        l, t, w, h = x.workarea()
        p = Probe(exe, x, state)
        want = (l + w - 60, t + (h - 48) // 2, 48, 48)
        if (h - 48) % 2:
            want = None  # a half pixel would be rounded by X; checked below with a tolerance
        c.near("default position inside the taskbar's work area", p.rect(),
               want or (l + w - 60, t + (h - 48) / 2, 48, 48))
        state_prop = x.run("xprop", "-id", p.window, "_NET_WM_STATE").stdout
        c.check("kept above other windows", "_NET_WM_STATE_ABOVE" in state_prop, state_prop)
        c.check("not in the taskbar", "_NET_WM_STATE_SKIP_TASKBAR" in state_prop, state_prop)
        screenshot(x, p.rect(), os.path.join(artifacts, "icewm-collapsed.png"))

        # The window manager keeps a window inside the screen at the size it has when a move arrives:
        # a collapse must reach it as the small size first, or the ball stops 212 px short of the edge.
        home = p.rect()
        for layout, size in (("panel", (260, 300)), ("toast", (260, 60)), ("panel", (260, 300))):
            opened = (home[0] + 48 - size[0], home[1], *size)
            p.call("bubble_set_layout", {"layout": layout})
            c.near(f"{layout} opens leftwards from the ball", p.settle(opened), opened)
            time.sleep(0.3)
            p.call("bubble_set_layout", {"layout": "collapsed"})
            c.near(f"after the {layout} the ball is back at its place", p.settle(home), home)
            time.sleep(0.3)

        r = p.rect()
        drag(p, (r[0] + 24, r[1] + 24), steps((r[0] + 24, r[1] + 24), (900, t + h + 10)))
        c.check("drag ends under icewm", p.expect("note drag-end", 5) is not None)
        bottom = t + h - 48
        c.check("dropped on the taskbar, it is kept above it",
                wait_until(lambda: p.rect()[1] <= bottom + 1 and p.rect()[1] >= bottom - 1, 3), f"{p.rect()} vs {bottom}")

        x.run("wmctrl", "-c", BALL_TITLE)
        c.check("closing hides the ball", wait_until(lambda: p.geometry()["map"] == "IsUnMapped", 3))
        c.check("the process lives on", p.proc.poll() is None)
        c.check("hidden is remembered", wait_until(lambda: prefs(state).get("bubble_visible") is False, 3))
        p.visible(True)
        c.check("the tray brings it back", wait_until(lambda: p.geometry()["map"] == "IsViewable", 3))
        p.visible(False)
        p.quit()

        p = Probe(exe, x, state)
        c.check("a hidden ball starts hidden", p.geometry()["map"] in ("IsUnMapped", "absent"))
        c.check("diagnostics line for a hidden ball", wait_until(lambda: "visible=Ok(false)" in log_text(state), 3))
        p.quit()
    finally:
        x.stop()


def scenario_monitors(c, exe, workdir, artifacts):
    if not shutil.which("Xorg") or not os.path.exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"):
        c.check("Xorg with the dummy driver is installed", False)
        return
    x = XServer("xorg", workdir)
    state = os.path.join(workdir, "state")
    try:
        x.randr("--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--primary")
        x.run("xrandr", "--addmode", "DUMMY1", "1280x1024")
        x.randr("--output", "DUMMY1", "--mode", "1280x1024", "--pos", "1920x0")
        p = Probe(exe, x, state)
        if not c.check("two monitors", wait_until(lambda: len(p.monitors()) == 2, 5), p.monitors()):
            return
        c.near("default position on the console's monitor", p.rect(), (1860, 516, 48, 48))

        drag(p, (1884, 540), steps((1884, 540), (2500, 500)))
        p.expect("note drag-end", 5)
        c.near("moved wholly onto the second monitor", p.settle((2476, 476, 48, 48)), (2476, 476, 48, 48))
        c.check("its place is saved", saved_position(state, (2476, 476)) == (2476, 476))

        drag(p, (2500, 500), steps((2500, 500), (1930, 300)))
        p.expect("note drag-end", 5)
        c.near("across the seam it goes to the pointer's monitor", p.settle((1920, 276, 48, 48)), (1920, 276, 48, 48))

        p.visible(False)
        x.randr("--output", "DUMMY1", "--off")
        c.check("the second monitor is switched off", wait_until(lambda: len(p.monitors()) == 1, 5))
        p.visible(True)
        c.near("shown after its monitor went away, it is pulled back", p.settle((1872, 276, 48, 48)), (1872, 276, 48, 48))
        screenshot(x, p.rect(), os.path.join(artifacts, "monitors-pulled-back.png"))
        p.quit()

        write_prefs(state, bubble_x=2476, bubble_y=476)
        p = Probe(exe, x, state)
        c.near("saved on a monitor that is off: starts inside the other", p.rect(), (1872, 476, 48, 48))
        c.check("and saves that place", saved_position(state, (1872, 476)) == (1872, 476))
        p.quit()
    finally:
        x.stop()


def scenario_shape(c, exe, workdir, artifacts):
    """The ball's window takes the pointer only where its page shows something: the round ball, and
    the panel or toast only while that layout is on. Without a compositor it is drawn only there."""
    x = XServer("xvfb", workdir)
    state = os.path.join(workdir, "state")
    # Window-relative points of each layout: (what, x, y, shown)
    layouts = {
        "collapsed": ((48, 48), [("ball", 24, 24, True), ("corner beside the ball", 2, 2, False),
                                 ("below the ball", 24, 46, False)]),
        "panel": ((260, 300), [("ball", 236, 24, True), ("panel", 100, 150, True),
                               ("panel's bottom row", 100, 292, True), ("panel's rounded corner", 1, 7, False),
                               ("below the ball", 236, 150, False), ("between panel and ball", 215, 24, False),
                               ("under the panel", 100, 297, False)]),
        "toast": ((260, 60), [("ball", 236, 24, True), ("toast", 100, 20, True),
                              ("under the toast", 100, 50, False), ("below the ball", 236, 55, False)]),
    }
    try:
        p = Probe(exe, x, state)
        for layout in ("collapsed", "panel", "toast", "collapsed"):
            (w, h), points = layouts[layout]
            p.call("bubble_set_layout", {"layout": layout})
            wait_until(lambda: p.rect()[2:] == (w, h), 3)
            rect = p.rect()
            if not c.check(f"{layout}: the window is {w}x{h}", rect and rect[2:] == (w, h), rect):
                continue
            for kind, said in ((SHAPE_INPUT, ("takes the pointer", "takes no pointer")),
                               (SHAPE_BOUNDING, ("is drawn", "is not drawn"))):
                rects = shape_rects(x.display, p.window, kind)
                for what, px, py, shown in points:
                    c.check(f"{layout}: {what} {said[0] if shown else said[1]}", covers(rects, px, py) == shown,
                            f"({px}, {py}) in {rects}")
            screenshot(x, rect, os.path.join(artifacts, f"shape-{layout}.png"))
            if layout == "toast":
                black = black_in_toast(x, rect)
                c.check("toast: drawn whole without a compositor", black == [],
                        f"black at {(black or [])[:6]} of {len(black or [])}")
            time.sleep(0.3)

        # A compositor that starts later blends the clear pixels: the drawing is whole again (the
        # ball's shadow shows), the pointer still passes beside the ball; when it ends, the cut is back.
        p.call("bubble_set_layout", {"layout": "panel"})
        wait_until(lambda: p.rect()[2:] == (260, 300), 3)
        compositor = subprocess.Popen(["xcompmgr"], env=x.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            c.check("with a compositor the whole window is drawn",
                    wait_until(lambda: covers(shape_rects(x.display, p.window, SHAPE_BOUNDING), 236, 150), 5),
                    shape_rects(x.display, p.window, SHAPE_BOUNDING))
            rects = shape_rects(x.display, p.window, SHAPE_INPUT)
            c.check("with a compositor the ball and panel take the pointer",
                    covers(rects, 236, 24) and covers(rects, 100, 150), rects)
            c.check("with a compositor below the ball takes no pointer", not covers(rects, 236, 150), rects)
        finally:
            compositor.terminate()
            compositor.wait(5)
        c.check("when the compositor ends, the empty parts are not drawn again",
                wait_until(lambda: not covers(shape_rects(x.display, p.window, SHAPE_BOUNDING), 236, 150), 5),
                shape_rects(x.display, p.window, SHAPE_BOUNDING))

        p.quit()
    finally:
        x.stop()
    shape_under_icewm(c, exe, workdir, artifacts)


def shape_under_icewm(c, exe, workdir, artifacts):
    """icewm puts the ball into frames of its own: clicks on the empty parts must still reach the
    window beneath, with and without a compositor (which leaves the drawing uncut)."""
    x = XServer("xvfb", workdir)
    state = os.path.join(workdir, "state-icewm")
    under = compositor = None
    try:
        if not c.check("icewm publishes a work area", x.start_icewm()):
            return
        p = Probe(exe, x, state)
        under = Beneath(x.display, (1300, 300, 620, 600))
        for with_compositor in (False, True):
            said = "with a compositor" if with_compositor else "without a compositor"
            if with_compositor:
                compositor = subprocess.Popen(["xcompmgr"], env=x.env, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL)
                c.check("icewm: the compositor leaves the drawing uncut",
                        wait_until(lambda: not shape_rects(x.display, p.window, SHAPE_BOUNDING) or
                                   covers(shape_rects(x.display, p.window, SHAPE_BOUNDING), 2, 2), 5))
                # A new frame each time the ball is shown again.
                p.visible(False)
                wait_until(lambda: p.geometry()["map"] != "IsViewable", 3)
                p.visible(True)
                wait_until(lambda: p.geometry()["map"] == "IsViewable", 3)
            for layout, (w, h), points in (("collapsed", (48, 48), [("corner beside the ball", 2, 2),
                                                                     ("below the ball", 24, 46)]),
                                           ("panel", (260, 300), [("below the ball", 236, 150),
                                                                  ("between panel and ball", 215, 24)]),
                                           ("toast", (260, 60), [("under the toast", 100, 50),
                                                                 ("below the ball", 236, 55)])):
                p.call("bubble_set_layout", {"layout": layout})
                wait_until(lambda: p.rect()[2:] == (w, h), 3)
                rect = p.rect()
                time.sleep(0.3)
                for what, px, py in points:
                    c.check(f"icewm {said}, {layout}: a click {what} reaches the window beneath",
                            lands_beneath(x, under, (rect[0] + px, rect[1] + py)), rect)
            p.call("bubble_set_layout", {"layout": "panel"})
            wait_until(lambda: p.rect()[2:] == (260, 300), 3)
            rect = p.rect()
            time.sleep(0.3)
            before = len(p.all)
            beneath = lands_beneath(x, under, (rect[0] + 100, rect[1] + 150))
            c.check(f"icewm {said}: a click on the panel is the ball's",
                    not beneath and wait_until(lambda: "note down" in p.all[before:], 3), (beneath, p.all[before:]))
            p.call("bubble_set_layout", {"layout": "collapsed"})
            wait_until(lambda: p.rect()[2:] == (48, 48), 3)
            time.sleep(0.3)
        p.quit()
    finally:
        if compositor:
            compositor.terminate()
            compositor.wait(5)
        if under:
            under.close()
        x.stop()


SCENARIOS = {"plain": scenario_plain, "shape": scenario_shape, "scale2": scenario_scale2, "icewm": scenario_icewm,
             "monitors": scenario_monitors}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--scenario", choices=sorted(SCENARIOS), required=True)
    ap.add_argument("--artifacts", required=True)
    args = ap.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    c = Checks()
    with tempfile.TemporaryDirectory(prefix="bubble-x-") as workdir:
        try:
            SCENARIOS[args.scenario](c, args.probe, workdir, args.artifacts)
        except Exception as e:  # a crash of the harness is a failure, never a pass
            c.check("scenario ran to the end", False, repr(e))
    print(f"{c.passed} passed, {c.failed} failed")
    return 0 if c.failed == 0 and c.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
