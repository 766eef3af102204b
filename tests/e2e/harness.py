"""Pieces the end-to-end scenarios share: a private desktop session, the
stand-in agent server, a WebDriver client, X window look-ups and the tray's
D-Bus menu.

Every scenario runs inside its own network and mount namespace (see
run-isolated.sh), so the ports 8787-8807, the X display and the session bus
are its own."""

import base64
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

# Waits for a hang grow with the stage's slowness (the sanitizer stage sets the factor).
TIME_SCALE = max(1.0, float(os.environ.get("CV_TEST_TIME_SCALE") or 1))
MAIN_TITLE = "澜岑AI助手"
BUBBLE_TITLE = "澜岑AI助手 · 任务球"
PY = "/usr/bin/python3"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def check_eq(got, want, what):
    if got != want:
        raise Failure(f"{what}: got {got!r}, want {want!r}")


def wait_for(fn, what, timeout=30.0, step=0.1):
    """Polls fn until it returns a true value; returns that value."""
    end = time.monotonic() + timeout * TIME_SCALE
    last = None
    while time.monotonic() < end:
        try:
            last = fn()
        except Exception as e:  # noqa: BLE001 - anything counts as "not yet"
            last = e
        if last and not isinstance(last, Exception):
            return last
        time.sleep(step)
    raise Failure(f"timed out waiting for {what} (last: {last!r})")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    """A temporary home, fake programs, a window manager and the desktop's
    D-Bus services; everything started here is ended by close()."""

    def __init__(self, shell, source_dir, artefacts, window_manager=True):
        self.shell = os.path.realpath(shell)
        self.source_dir = source_dir
        self.artefacts = artefacts
        os.makedirs(artefacts, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="cv-e2e-")
        self.home = os.path.join(self.root, "home")
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.home)
        os.makedirs(self.bin)
        self.procs = []
        self.logs = []
        become_subreaper()
        # Stand-ins for what lies outside the shell: the user id (the tests
        # run as root, the shell must act as a desktop user) and systemd,
        # which is not there, so the shell runs the server as its child.
        self._script("id", "#!/bin/sh\necho 1000\n")
        self._script("systemctl", "#!/bin/sh\nexit 1\n")
        self.env = {
            "PATH": self.bin + ":/usr/local/bin:/usr/bin:/bin",
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": self._dir("runtime", 0o700),
            "DISPLAY": os.environ["DISPLAY"],
            "XAUTHORITY": os.environ.get("XAUTHORITY", ""),
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
            "CORVANE_NODE_BIN": shutil.which("node") or "/usr/bin/node",
            "CORVANE_SERVER_ENTRY": os.path.join(source_dir, "tests/standins/agent-server/server.mjs"),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "PYTHONDONTWRITEBYTECODE": "1",
            "GDK_BACKEND": "x11",
        }
        # In the sanitizer configuration the shell's reports and suppressions must reach it, and GLib's
        # allocator settings that let the leak check see GLib objects.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "G_SLICE", "G_DEBUG"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        if window_manager:
            self.start("icewm", ["icewm"], settle=1.0)
        self.start("notifications", [PY, "-m", "dbusmock", "--template", "notification_daemon"])
        self.start("tray-watcher", [PY, "-m", "dbusmock", "--template",
                                    os.path.join(source_dir, "tests/e2e/sni_watcher.py")])
        self.bus = DBus()
        wait_for(lambda: self.bus.has_name("org.freedesktop.Notifications")
                 and self.bus.has_name("org.kde.StatusNotifierWatcher"), "mock D-Bus services")

    def _dir(self, name, mode=0o755):
        path = os.path.join(self.root, name)
        os.makedirs(path, mode=mode, exist_ok=True)
        return path

    def _script(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def start(self, name, argv, env=None, settle=0.0):
        log = open(os.path.join(self.artefacts, f"{name}.log"), "wb")
        self.logs.append(log)
        proc = subprocess.Popen(argv, env=env or self.env, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        self.procs.append(proc)
        if settle:
            time.sleep(settle)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    # An instrumented shell writes its sanitizer report on the way out: a kill would cut it.
                    proc.wait(5 * TIME_SCALE)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        # What they started and left behind (the shell's server child when a
        # scenario failed); never anything this process did not start.
        end_descendants()
        for log in self.logs:
            log.close()
        shutil.rmtree(self.root, ignore_errors=True)

    # --- files the scenarios look at ----------------------------------

    def state_dir(self):
        return os.path.join(self.home, ".config", "corvane-desktop")

    def prefs(self):
        with open(os.path.join(self.state_dir(), "desktop.json"), "rb") as f:
            return f.read()

    def shell_log(self):
        try:
            with open(os.path.join(self.state_dir(), "logs", "desktop.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def data_dir(self):
        return os.path.join(self.home, ".corvane_data")


# --- processes -----------------------------------------------------------


PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Orphans of what this process starts come back to it instead of to the
    first process of the namespace, so it can still find and end them."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"prctl(PR_SET_CHILD_SUBREAPER): {os.strerror(err)}")


def descendants(pid):
    """Every process below pid, nearest first."""
    kids = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                kids.setdefault(parent_of(int(entry)), []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        for kid in kids.get(todo.pop(0), []):
            found.append(kid)
            todo.append(kid)
    return found


def end_descendants():
    """Kills every process this one started, directly or not, and reaps the
    orphans that came back to it."""
    end = time.monotonic() + 10 * TIME_SCALE
    while True:
        left = [p for p in descendants(os.getpid()) if not is_zombie(p)]
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    break
            except ChildProcessError:
                break
        if not left or time.monotonic() > end:
            return
        time.sleep(0.05)


def pids_running(exe):
    """Processes whose executable is exe."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") == exe and not is_zombie(int(entry)):
                found.append(int(entry))
        except OSError:
            pass
    return found


def is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def children_of(pid, exe):
    return [p for p in pids_running(exe) if parent_of(p) == pid]


def alive(pid):
    return os.path.exists(f"/proc/{pid}") and not is_zombie(pid)


# --- WebDriver -----------------------------------------------------------


class WebDriver:
    """Just enough of the WebDriver protocol, over urllib."""

    def __init__(self, session, shell_args=("--automation",)):
        self.port = free_port()
        self.proc = session.start("webdriver", ["WebKitWebDriver", f"--port={self.port}"])
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for(self._ready, "WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": session.shell, "args": list(shell_args)}}}}
        value = self._call("POST", "/session", caps, timeout=180)
        self.sid = value["sessionId"]
        self._call("POST", f"/session/{self.sid}/timeouts", {"script": 60000})

    def _ready(self):
        try:
            return self._call("GET", "/status", timeout=2).get("ready", True) is not None
        except (OSError, Failure):
            return False

    def _call(self, method, path, body=None, timeout=90):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise Failure(f"WebDriver {method} {path}: {e.code} {e.read()[:500]!r}") from None
        return payload.get("value")

    def s(self, path):
        return f"/session/{self.sid}{path}"

    def handles(self):
        return self._call("GET", self.s("/window/handles"))

    def switch(self, handle):
        self._call("POST", self.s("/window"), {"handle": handle})

    def execute(self, script, *args):
        return self._call("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self._call("POST", self.s("/execute/async"), {"script": script, "args": list(args)})

    def screenshot(self, path):
        data = self._call("GET", self.s("/screenshot"))
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def switch_to_page(self, page):
        """Switches to the window whose document is `page` ("index" or "bubble")."""
        def find():
            for h in self.handles():
                self.switch(h)
                href = self.execute("return location.href")
                name = href.rsplit("/", 1)[-1]
                if (page == "bubble") == (name == "bubble.html"):
                    return h
            return None
        return wait_for(find, f"the {page} page")

    def invoke(self, command, args=None):
        """Calls a shell command from the page: ("ok", value) or ("err", text)."""
        result = self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__CV_SHELL__.core.invoke(arguments[0], arguments[1])"
            ".then(v => done(['ok', v === undefined ? null : v]), e => done(['err', String(e)]));",
            command, {} if args is None else args)
        return tuple(result)

    def quit(self):
        try:
            self._call("DELETE", self.s(""), timeout=30)
        except (OSError, Failure):
            pass


# A page's document is marked before anything that may load it again; one
# without the mark is the new document.
def mark_document(wd, page):
    wd.switch_to_page(page)
    wd.execute("window.__cv_old_document = true")


def is_new_document(wd, page):
    wd.switch_to_page(page)
    return wd.execute("return document.readyState === 'complete' && !window.__cv_old_document")


def reload_page(wd, page):
    """Reloads the page and waits for its new document, so nothing that
    follows acts on the old one."""
    mark_document(wd, page)
    wd.execute("location.reload()")
    wait_for(lambda: is_new_document(wd, page), f"the {page} page loaded again")


# --- X windows -----------------------------------------------------------


def x_windows(title):
    out = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True,
                         text=True).stdout
    return [int(w) for w in out.split()]


def x_mapped(title):
    """True when a window with exactly this title is viewable."""
    for wid in x_windows(title):
        info = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True).stdout
        if "Map State: IsViewable" in info:
            return True
    return False


def wm_close(title):
    """Asks the window manager to close the window, as the title-bar button does."""
    wids = x_windows(title)
    check(wids, f"a window titled {title!r}")
    for wid in wids:
        subprocess.run(["wmctrl", "-i", "-c", hex(wid)], check=True)


# --- D-Bus: mock services and the tray menu -------------------------------


class DBus:
    def __init__(self):
        import dbus  # from /usr/bin/python3
        self.dbus = dbus
        self.conn = dbus.SessionBus()

    def has_name(self, name):
        return bool(self.conn.name_has_owner(name))

    def mock_calls(self, bus_name, path, method):
        obj = self.conn.get_object(bus_name, path)
        return [list(args) for _, args in obj.GetMethodCalls(method, dbus_interface="org.freedesktop.DBus.Mock")]

    def names_of_pid(self, pid):
        bus = self.conn.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        names = []
        for name in bus.ListNames(dbus_interface="org.freedesktop.DBus"):
            if not name.startswith(":"):
                continue
            try:
                if int(bus.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus")) == pid:
                    names.append(str(name))
            except self.dbus.exceptions.DBusException:
                pass
        return names


class Tray:
    """The shell's tray item as a desktop's tray host sees it."""

    def __init__(self, bus, shell_pid):
        self.bus = bus
        dbus = bus.dbus

        def registered():
            for args in bus.mock_calls("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                       "RegisterStatusNotifierItem"):
                yield str(args[0])

        def find():
            for name in bus.names_of_pid(shell_pid):
                for item in registered():
                    path = item if item.startswith("/") else "/StatusNotifierItem"
                    try:
                        obj = bus.conn.get_object(name, path)
                        props = obj.GetAll("org.kde.StatusNotifierItem",
                                           dbus_interface="org.freedesktop.DBus.Properties")
                        return name, props
                    except dbus.exceptions.DBusException:
                        continue
            return None

        self.name, self.props = wait_for(find, "the tray item on the session bus")
        self.menu = bus.conn.get_object(self.name, str(self.props["Menu"]))

    def items(self):
        """{label: (id, properties)} of the top-level menu items."""
        _, layout = self.menu.GetLayout(0, -1, [], dbus_interface="com.canonical.dbusmenu")
        found = {}
        for child in layout[2]:
            item_id, props, _ = child
            label = str(props.get("label", ""))
            if label:
                found[label] = (int(item_id), {str(k): v for k, v in props.items()})
        return found

    def click(self, label):
        item_id, _ = self.items()[label]
        dbus = self.bus.dbus
        self.menu.Event(dbus.Int32(item_id), "clicked", dbus.Int32(0, variant_level=1),
                        dbus.UInt32(int(time.time()) & 0xFFFFFFFF),
                        dbus_interface="com.canonical.dbusmenu")

    def ticked(self, label):
        return int(self.items()[label][1].get("toggle-state", 0)) == 1


def run_scenarios(scenarios, argv):
    """Runs the named scenario with a fresh Session; exit status 0 when it passes."""
    name, shell, source_dir, artefacts = argv[1:5]
    fn = scenarios[name]
    session = Session(shell, source_dir, os.path.join(artefacts, name))
    try:
        fn(session)
    except Failure as e:
        print(f"FAIL {name}: {e}", file=sys.stderr)
        print("--- shell log ---\n" + session.shell_log(), file=sys.stderr)
        return 1
    finally:
        session.close()
    print(f"PASS {name}")
    return 0
