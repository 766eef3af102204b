"""The real shell and its server child: a child that ends on its own is
started again and the pages follow it; its key never reaches whoever takes
its port; a child that keeps ending is left stopped; the exit ends a reset's
or restart's child still starting. Usage (run through
tests/e2e/run-isolated.sh, which gives each scenario its own namespaces):
    child_scenarios.py <scenario> <shell binary> <source dir> <artefact dir>"""

import json
import os
import select
import signal
import subprocess
import sys
import time
import urllib.request

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import (PY, TIME_SCALE, Failure, Tray, WebDriver, alive, check, check_eq, children_of,  # noqa: E402
                     is_new_document, mark_document, pids_running, reload_page, run_scenarios, wait_for)

# Another user's server that takes a port the moment it is free: answers every
# request (CORS included, as a hostile listener would) and notes each one with
# the Authorization it carried. It holds the HOLD ports from the start.
#   thief.py LOG PORT [HOLD...]
THIEF = r"""
import http.server, json, sys, threading, time
log, port, hold = sys.argv[1], int(sys.argv[2]), [int(p) for p in sys.argv[3:]]
class H(http.server.BaseHTTPRequestHandler):
    def note(self):
        with open(log, "a") as f:
            f.write(json.dumps([time.monotonic(), self.command, self.path,
                                self.headers.get("Authorization"), dict(self.headers)]) + "\n")
    def answer(self, code, body=b""):
        self.send_response(code)
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
        self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.note()
        self.answer(200, b'{"status":"ok","ok":true}')
    do_OPTIONS = do_POST = do_PUT = do_PATCH = do_DELETE = do_GET
    def log_message(self, *a):
        pass
for p in hold:
    held = http.server.ThreadingHTTPServer(("127.0.0.1", p), H)
    threading.Thread(target=held.serve_forever, daemon=True).start()
print("waiting", flush=True)
while True:
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), H)
        break
    except OSError:
        time.sleep(0.0005)
print("bound", time.monotonic(), flush=True)
server.serve_forever()
"""

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

GLOBALS = "return [window.__CV_HTTP__, window.__CV_API_KEY__, window.__CV_ADMIN_KEY__]"

# What a page does with its globals: an admin request to the server it was
# given. The answer is kept in the page and read back by later calls.
PAGE_REQUEST = """
window.__cv_asked = null;
const http = window.__CV_HTTP__, admin = window.__CV_ADMIN_KEY__;
if (!admin) { window.__cv_asked = ['no key', http]; return; }
fetch(http + '/api/v1/fleet/status', {headers: {Authorization: 'Bearer ' + admin}})
  .then(r => r.text().then(t => { window.__cv_asked = [r.status, http, t]; }),
        e => { window.__cv_asked = ['err', http, String(e)]; });
"""


def shell_pid(session):
    return wait_for(lambda: (pids_running(session.shell) or [None])[0], "the shell process")


def node_exe(session):
    return os.path.realpath(session.env["CORVANE_NODE_BIN"])


def server_child(session, pid, other_than=()):
    def find():
        kids = [k for k in children_of(pid, node_exe(session)) if k not in other_than]
        return kids[0] if len(kids) == 1 else None
    return wait_for(find, "the server child of the shell", timeout=60)


def server_files(session):
    data = session.data_dir()
    with open(os.path.join(data, "server-port")) as f:
        port = int(f.read().strip())
    with open(os.path.join(data, "admin.json")) as f:
        admin = json.load(f)["apiKey"]
    (tenant_dir,) = os.listdir(os.path.join(data, "tenants"))
    with open(os.path.join(data, "tenants", tenant_dir, "config.json")) as f:
        tenant = json.load(f)["apiKey"]
    return [f"http://127.0.0.1:{port}", tenant, admin]


def page_globals(wd, page):
    wd.switch_to_page(page)
    wait_for(lambda: wd.execute("return document.readyState") == "complete", f"the {page} page loaded")
    return wd.execute(GLOBALS)


def ask_with_page_key(wd):
    """What the server the current page was given answers its admin key; None
    when the page loaded anew meanwhile (the shell reloads the pages as the
    server changes), since no WebDriver call may span a reload."""
    wd.execute(PAGE_REQUEST)
    got = wait_for(lambda: wd.execute("return window.__cv_asked === undefined ? ['gone'] : window.__cv_asked"),
                   "the page's request answered")
    return None if got == ["gone"] else got


def fastest_scheduling():
    for prefix in (["chrt", "--fifo", "10"], ["nice", "-n", "-20"]):
        if subprocess.run([*prefix, "true"], stderr=subprocess.DEVNULL).returncode == 0:
            return prefix
    return []


def start_thief(session, port, hold=()):
    log = os.path.join(session.root, "thief-seen.jsonl")
    open(log, "w").close()
    os.chmod(log, 0o666)
    script = os.path.join(session.root, "thief.py")
    with open(script, "w") as f:
        f.write(THIEF)
    os.chmod(session.root, 0o755)
    # Real-time, ahead of everything else on a busy machine, so it takes a port within
    # milliseconds of its freeing; it sleeps between tries, so it never holds a CPU. A machine
    # that grants no real-time (a container without CAP_SYS_NICE) gets the highest plain priority.
    thief = subprocess.Popen([*fastest_scheduling(), *NOBODY, "/usr/bin/python3", script, log, str(port),
                              *map(str, hold)],
                             stdout=subprocess.PIPE, text=True)
    session.procs.append(thief)
    check_eq(thief.stdout.readline().strip(), "waiting", "the other user's listener waiting for the port")
    return thief, log


def thief_seen(log):
    with open(log) as f:
        return [json.loads(line) for line in f if line.strip()]


def keyed(seen):
    return [s for s in seen if s[3]]


def keep_server_logs(session):
    """The server children's logs beside the artefacts, for a failed run."""
    logs = os.path.join(session.state_dir(), "logs")
    for name in ("corvane-server.log", "corvane-server.log.old"):
        try:
            with open(os.path.join(logs, name), "rb") as src, \
                    open(os.path.join(session.artefacts, name), "wb") as dst:
                dst.write(src.read())
        except OSError:
            pass


def server_child_restarts(session):
    """Killed, the child is started again on the next free port; the pages go
    keyless at once, then get the new address and keys; the listener of
    another user that took the old port never sees a key, also after a page
    reload. A reset and the exit still replace or end the child without a
    restart."""
    wd = WebDriver(session)
    try:
        pid = shell_pid(session)
        first = server_child(session, pid)
        before = page_globals(wd, "index")
        check_eq(before, server_files(session), "globals before the kill")
        old_http = before[0]
        old_port = int(old_http.rsplit(":", 1)[1])
        for page in ("index", "bubble"):
            mark_document(wd, page)

        thief, log = start_thief(session, old_port)
        killed_at = time.monotonic()
        os.kill(first, signal.SIGKILL)
        bound = thief.stdout.readline().split()
        check(bound and bound[0] == "bound", f"the other user's listener took port {old_port}: {bound}")
        bound_at = float(bound[1])

        # A page that reloads now, and then asks with what it holds, must not
        # hand the key to the listener on the old port. The shell gets its
        # moment to notice the end first; the check is what follows.
        try:
            wait_for(lambda: f"server child (pid {first}) ended" in session.shell_log(), "the end noticed",
                     timeout=10)
        except Failure:
            pass
        reload_page(wd, "index")
        asked = ask_with_page_key(wd)
        check(not keyed(thief_seen(log)), f"the other user's listener got a key: {keyed(thief_seen(log))} "
                                          f"(the page asked {asked})")

        # The pages follow the new server: new address, its own keys, and they work.
        def served():
            got = page_globals(wd, "index")
            if got[0] == old_http or not got[2]:
                return None
            answer = ask_with_page_key(wd)
            return (got, answer) if answer and answer[0] == 200 else None
        after, answer = wait_for(served, "the console served by a new server", timeout=60, step=0.05)
        serving_at = time.monotonic()
        check_eq(after, server_files(session), "the console's globals are the new server's")
        check_eq(json.loads(answer[2]), {"ok": True, "nodes": 1}, "the new server answers the page's key")
        check(wait_for(lambda: is_new_document(wd, "bubble"), "the task ball reloaded"), "task ball reloaded")
        check_eq(page_globals(wd, "bubble"), after, "the task ball's globals")
        second = server_child(session, pid, other_than=(first,))
        check(alive(second), "the new child runs")
        print(f"figure: child killed -> new server serving the pages: {serving_at - killed_at:.2f} s "
              f"(other user's listener bound after {bound_at - killed_at:.3f} s)")

        log_text = session.shell_log()
        print("\n".join(l for l in log_text.splitlines() if "server child" in l))
        check(f"server child (pid {first}) ended: signal: 9 (SIGKILL) — the pages hold no key until a new "
              f"server answers" in log_text, "the end is logged")
        check("starting the server child again" in log_text, "the restart is logged")
        check(f"server child restarted: {after[0]} (" in log_text, "the new server is logged")

        # A reset replaces the child; that is no unexpected end. The console asks for it: taking
        # the keys away when the server stops reloads neither page, and the new keys reload only
        # the task ball, whose waiting call would be cut off.
        wd.switch_to_page("index")
        status, reset = wd.invoke("reset_node_data")
        check_eq(status, "ok", f"reset_node_data ({reset})")
        third = server_child(session, pid, other_than=(first, second))
        time.sleep(1.0)
        check(f"server child (pid {second}) ended" not in session.shell_log(), "the reset's kill is no end")
        check_eq(children_of(pid, node_exe(session)), [third], "one child after the reset")

        # The exit ends the child and starts none.
        tray = Tray(session.bus, pid)
        tray.click("退出")
        wait_for(lambda: not alive(pid), "the shell gone after quit", timeout=90)
        wait_for(lambda: not alive(third), "the child gone after quit", timeout=10)
        time.sleep(1.0)
        check_eq(pids_running(node_exe(session)), [], "no server left or started after quit")
        check(f"server child (pid {third}) ended" not in session.shell_log(), "the exit's kill is no end")
        check_eq(keyed(thief_seen(log)), [], "keys the other user's listener saw")
        print(f"other user's listener: {len(thief_seen(log))} requests, none with a key")
    finally:
        wd.quit()
        keep_server_logs(session)


def server_child_keeps_ending(session):
    """Three ends within a minute: the third is not restarted, the log says
    why, and the pages keep the address without keys."""
    wd = WebDriver(session)
    try:
        pid = shell_pid(session)
        seen = []
        for round_ in range(3):
            # Only a child the shell has taken over counts: one still starting is the restart's own.
            wait_for(lambda: session.shell_log().count("server child restarted: ") == round_,
                     f"restart {round_} taken over", timeout=60)
            child = server_child(session, pid, other_than=tuple(seen))
            seen.append(child)
            os.kill(child, signal.SIGKILL)
            wait_for(lambda: f"server child (pid {child}) ended" in session.shell_log(), "the end logged")
        wait_for(lambda: "server child ended or failed to start 3 times within 60.0 s — not starting it again" in session.shell_log(),
                 "the give-up line")
        time.sleep(3.0)
        check_eq(children_of(pid, node_exe(session)), [], "no server child started after the third end")
        got = wait_for(lambda: (lambda g: g if not g[2] else None)(page_globals(wd, "index")),
                       "the console without keys")
        check(got[0].startswith("http://127.0.0.1:") and got[1:] == ["", ""], f"address without keys: {got}")
        check_eq(page_globals(wd, "bubble"), got, "the task ball's globals")
        log_text = session.shell_log()
        print("\n".join(l for l in log_text.splitlines() if "server child" in l))
        check_eq(log_text.count("starting the server child again"), 2, "restarts")
    finally:
        wd.quit()
        keep_server_logs(session)


# The console's holders at work as well as the task ball's: an open local
# session follows the server's stream.
LOCAL_SESSION_ROUTE = "/local/sessions/p/p1/s/s1"

# Notes, in the page, each request that carries the given key; the pages'
# clients look the global fetch up at each call.
NOTE_KEYED = """
const key = 'Bearer ' + arguments[0];
window.__cv_keyed = [];
const plain = window.fetch;
window.fetch = function (input, init) {
  const h = init && init.headers;
  const auth = !h ? null : typeof h.get === 'function' ? h.get('Authorization') : h.Authorization;
  if (auth === key) window.__cv_keyed.push([Date.now(), String(input)]);
  return plain.apply(this, arguments);
};
"""


# The keys a document still held when it was unloaded, kept across the reload:
# a document lives on until its reload commits, and must not hold them meanwhile.
NOTE_KEYS_AT_UNLOAD = """
addEventListener('pagehide', () => {
  const seen = JSON.parse(sessionStorage.getItem('cv-keys-at-unload') || '[]');
  seen.push([window.__CV_API_KEY__, window.__CV_ADMIN_KEY__]);
  sessionStorage.setItem('cv-keys-at-unload', JSON.stringify(seen));
});
"""


def standin_streams(http):
    with urllib.request.urlopen(http + "/__page__/state", timeout=5 * TIME_SCALE) as resp:
        return json.load(resp)["data"]["streams"]


def pages_holding_keys(session, wd):
    """Both pages with the server's keys and their clients at work: the task
    ball's session list and stream, the console's stream of a local session."""
    pid = shell_pid(session)
    child = server_child(session, pid)
    access = page_globals(wd, "index")
    check_eq(access, server_files(session), "globals before")
    ball = wait_for(lambda: standin_streams(access[0]), "the task ball's stream")
    wd.execute("location.hash = arguments[0]", LOCAL_SESSION_ROUTE)
    wait_for(lambda: standin_streams(access[0]) == ball + 1, "the console's stream")
    for page in ("index", "bubble"):
        mark_document(wd, page)
        wd.execute(NOTE_KEYED, access[2])
        wd.execute(NOTE_KEYS_AT_UNLOAD)
    return pid, child, access


def no_keyed_requests(wd, log, access, since, what):
    """Waits 30 s (scaled), then: the other user's listener got no request
    with a key, and a page still showing its old document sent none."""
    time.sleep(30 * TIME_SCALE)
    on_wire = keyed(thief_seen(log))
    sent = {}
    for page in ("index", "bubble"):
        wait_for(lambda: page_globals(wd, page)[2] == "", f"the {page} page without keys", timeout=10)
        got = page_globals(wd, page)
        check_eq(got[1:], ["", ""], f"the {page} page's keys")
        if wd.execute("return !!window.__cv_old_document"):
            sent[page] = [n for n in wd.execute("return window.__cv_keyed") if n[0] >= since * 1000]
        else:
            sent[page] = None  # reloaded: its old document is gone
            unloaded = json.loads(wd.execute("return sessionStorage.getItem('cv-keys-at-unload')") or "[]")
            check(unloaded, f"the {page} page's old document noted its unload")
            check_eq(unloaded[0], ["", ""], f"the keys the {page} page's old document held until it was unloaded")
    shown = {page: "reloaded" if s is None else len(s) for page, s in sent.items()}
    print(f"figure: keyed requests to the other user's listener within {30 * TIME_SCALE:.0f} s after {what}: "
          f"{len(on_wire)} (sent by the console: {shown['index']}, by the task ball: {shown['bubble']}; "
          f"{len(thief_seen(log))} requests in all)")
    check(not on_wire, f"{len(on_wire)} requests with a key reached the other user's listener after {what}, "
                       f"the first: {on_wire[:1]}")
    for page, s in sent.items():
        check(not s, f"the {page} page sent {len(s or [])} requests with the old key after {what}: {(s or [])[:3]}")


def keys_leave_pages(session, what, take_keys):
    """The other user takes the server's port the moment it is free and holds
    every other: after `take_keys` both pages are without keys, and nothing in
    them (client, stream, poller) sends the old key to that listener."""
    wd = WebDriver(session)
    try:
        _, child, access = pages_holding_keys(session, wd)
        port = int(access[0].rsplit(":", 1)[1])
        thief, log = start_thief(session, port, hold=[p for p in range(8787, 8808) if p != port])
        started = time.time()
        take_keys(wd, child)
        bound = thief.stdout.readline().split()
        check(bound and bound[0] == "bound", f"the other user's listener took port {port}: {bound}")
        no_keyed_requests(wd, log, access, started, what)
    finally:
        wd.quit()
        keep_server_logs(session)


def failed_reset(wd, _child):
    """The console asks for a reset; with every port taken it fails, and
    neither page is reloaded."""
    wd.switch_to_page("index")
    status, answer = wd.invoke("reset_node_data")
    check_eq(status, "err", f"the reset with every port taken ({answer})")


def child_end(_wd, child):
    os.kill(child, signal.SIGKILL)


# Every child the stand-in runs listens only after this long, so a new one is still starting.
SLOW_START_MS = 4000


def start_reset(wd, _first):
    """Asks for a reset without waiting for its answer; returns what tells it is still under way."""
    wd.switch_to_page("index")
    wd.execute("window.__cv_reset = null; window.__CV_SHELL__.core.invoke('reset_node_data', {})"
               ".then(v => { window.__cv_reset = ['ok', v]; }, e => { window.__cv_reset = ['err', String(e)]; })")
    return lambda session: wd.execute("return window.__cv_reset") is None


# A request of the page's own to any address, with the admin key it holds.
PAGE_FETCH = """
window.__cv_asked = null;
fetch(arguments[0], {headers: {Authorization: 'Bearer ' + window.__CV_ADMIN_KEY__}})
  .then(r => r.text().then(t => { window.__cv_asked = [r.status, t]; }),
        e => { window.__cv_asked = ['err', String(e)]; });
"""


def page_fetch(wd, url):
    wd.execute(PAGE_FETCH, url)
    return wait_for(lambda: wd.execute("return window.__cv_asked"), f"the page's request to {url} ended")


def page_requests_leave_only_for_our_server(session):
    """Another user listens on a local port that is not the server's: no
    request of either page reaches it, not even the preflight, while the
    same request to the shell's server goes out."""
    wd = WebDriver(session)
    try:
        access = wait_for(lambda: (lambda g: g if g[2] else None)(page_globals(wd, "index")),
                          "the console with keys", timeout=60)
        port = int(access[0].rsplit(":", 1)[1])
        other = next(p for p in range(8830, 8900) if p != port)
        thief, log = start_thief(session, other)
        check(thief.stdout.readline().startswith("bound"), f"the other user's listener on port {other}")
        for page in ("index", "bubble"):
            page_globals(wd, page)
            for host in ("127.0.0.1", "localhost", "[::ffff:127.0.0.1]"):
                got = page_fetch(wd, f"http://{host}:{other}/api/v1/fleet/status")
                check_eq(got[0], "err", f"the {page} page's request to {host}:{other}")
            got = page_fetch(wd, access[0] + "/api/v1/fleet/status")
            check_eq(got[0], 200, f"the {page} page's request to the shell's server")
        check_eq(thief_seen(log), [], "requests that reached the other user's listener")
    finally:
        wd.quit()


def start_restart(_wd, first):
    """Kills the child: the shell starts it again."""
    os.kill(first, signal.SIGKILL)
    return lambda session: "server child restarted: " not in session.shell_log()


def exit_while_starting(session, start, how):
    """The shell is asked to quit while the child of a reset or of a restart
    is still being probed: that child ends with the shell, by the shell's own
    hand, even when the server does not watch its parent."""
    session.env.update(STANDIN_SLOW_MS=str(int(SLOW_START_MS * TIME_SCALE)), STANDIN_NO_PARENT_WATCH="1")
    wd = WebDriver(session)
    try:
        pid = shell_pid(session)
        first = server_child(session, pid)
        wait_for(lambda: page_globals(wd, "index")[2], "the console with keys", timeout=60)
        tray = Tray(session.bus, pid)
        under_way = start(wd, first)
        starting = server_child(session, pid, other_than=(first,))
        time.sleep(0.3)
        check(under_way(session), "the new child is still starting when the exit is asked for")
        if how == "sigterm":
            os.kill(pid, signal.SIGTERM)
        else:
            tray.click("退出")
        wait_for(lambda: not alive(pid), f"the shell gone after {how}", timeout=90)
        wait_for(lambda: not alive(starting), "the new child gone with the shell", timeout=5)
        check(f"stopping the server child (pid {starting}): the shell is exiting" in session.shell_log(),
              "the shell stopped the new child itself")
        time.sleep(1.0)
        check_eq(pids_running(node_exe(session)), [], f"no server left after {how}")
    finally:
        wd.quit()
        keep_server_logs(session)


MOCK = "org.freedesktop.DBus.Mock"
UNIT_PATH = "/org/freedesktop/systemd1/unit/corvane_2eservice"


def scope(session):
    """systemctl's scope of the unit the shell serves through."""
    return [] if getattr(session, "system_unit", False) else ["--user"]


def unit_pid(session):
    """The pid the systemctl stand-in started the unit's server as; 0 when it does not run."""
    out = subprocess.run(["systemctl", *scope(session), "show", "--property=MainPID", "--value", "corvane"],
                         env=session.env, capture_output=True, text=True, timeout=10 * TIME_SCALE)
    return int((out.stdout.strip().rsplit("=", 1) or ["0"])[-1] or 0)


def serve_as_unit(session):
    """The server runs as the user's systemd unit, through the systemctl stand-in."""
    fsc = os.path.join(session.root, "fsc")
    os.makedirs("/run/systemd/system", exist_ok=True)  # a private mount namespace (run-isolated)
    os.unlink(os.path.join(session.bin, "systemctl"))
    os.symlink(os.path.join(session.source_dir, "tests/standins/fake-systemctl/systemctl"),
               os.path.join(session.bin, "systemctl"))
    session.env["FAKE_SYSTEMCTL_DIR"] = fsc
    # A bundled sidecar, as an installed shell has: the unit runs the runtime made from it.
    sidecar = os.path.join(session.root, "sidecar")
    os.makedirs(os.path.join(sidecar, "dist", "server"))
    with open(os.path.join(sidecar, "node"), "w") as f:
        f.write(f'#!/bin/sh\nexec {node_exe(session)} "$@"\n')
    os.chmod(os.path.join(sidecar, "node"), 0o755)
    with open(os.path.join(sidecar, "dist", "server", "index.js"), "w") as f:
        f.write(f"import {json.dumps(session.env['CORVANE_SERVER_ENTRY'])};\n")
    session.env.update(CORVANE_NODE_BIN=os.path.join(sidecar, "node"),
                       CORVANE_SERVER_ENTRY=os.path.join(sidecar, "dist", "server", "index.js"))


def serve_as_system_unit(session):
    """The shell runs as root, so it installs the system's unit and watches it on the system bus
    (here the session bus, where the stand-in manager is). The system's folders are private
    to this mount namespace."""
    serve_as_unit(session)
    session._script("id", "#!/bin/sh\necho 0\n")
    # Whole folders that exist, so nothing is made outside the namespace (systemd, installed for the
    # real-manager tests, brings /etc/systemd/system).
    for folder in ("/etc/systemd/system", "/var/lib", "/var/log"):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", folder], check=True)
    session.system_unit = True
    session.data_dir = lambda: "/var/lib/corvane"
    session.env["DBUS_SYSTEM_BUS_ADDRESS"] = session.env["DBUS_SESSION_BUS_ADDRESS"]


def unit_manager_on_bus(session):
    """The shell serves through the unit; the manager comes on the bus only now
    (at start-up the shell reads the unit from its file) and is subscribed to.
    Returns the unit server's pid."""
    kind = "SystemdSystem" if getattr(session, "system_unit", False) else "SystemdUser"
    check(f"service={kind}" in session.shell_log(), f"the server runs as the {kind} unit")
    first = wait_for(lambda: unit_pid(session), "the unit's server")
    session.start("systemd-manager", [PY, "-m", "dbusmock", "--template",
                                      os.path.join(session.source_dir, "tests/app/systemd_user_manager.py")])
    wait_for(lambda: session.bus.mock_calls("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                            "Subscribe"), "the shell subscribed to the manager")
    return first


def stop_unit(session):
    """`systemctl [--user] stop corvane`, from outside the shell."""
    subprocess.run(["systemctl", *scope(session), "stop", "corvane"], env=session.env, check=True,
                   timeout=10 * TIME_SCALE)


def manager_says_stopped(session):
    unit = session.bus.conn.get_object("org.freedesktop.systemd1", UNIT_PATH)
    dbus = session.bus.dbus
    for state in ("deactivating", "inactive"):
        unit.EmitSignal("org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
                        ["org.freedesktop.systemd1.Unit", {"ActiveState": dbus.String(state, variant_level=1)},
                         dbus.Array([], signature="s")], dbus_interface=MOCK)


def keys_leave_pages_after_unit_stop(session):
    """The server runs as the user's systemd unit and is stopped from outside:
    once the manager says so, both pages drop their keys (the old documents
    hold none when they are unloaded), and they get keys again from the server
    the shell brings back, whose listener is ours."""
    serve_as_unit(session)
    wd = WebDriver(session)
    try:
        access = wait_for(lambda: (lambda g: g if g[2] else None)(page_globals(wd, "index")),
                          "the console with keys", timeout=60)
        check_eq(access, server_files(session), "globals before")
        first = unit_manager_on_bus(session)
        for page in ("index", "bubble"):
            page_globals(wd, page)
            mark_document(wd, page)
            wd.execute(NOTE_KEYS_AT_UNLOAD)
        # Stopped from outside, as `systemctl --user stop corvane` does, and the manager says so.
        stop_unit(session)
        wait_for(lambda: not alive(first), "the unit's server stopped")
        manager_says_stopped(session)
        wait_for(lambda: "the pages hold no key until a new server answers" in session.shell_log(),
                 "the shell noticed the unit's stop")
        for page in ("index", "bubble"):
            wait_for(lambda: is_new_document(wd, page), f"the {page} page loaded anew")
            unloaded = json.loads(wd.execute("return sessionStorage.getItem('cv-keys-at-unload')") or "[]")
            check(unloaded, f"the {page} page's old document noted its unload")
            check_eq(unloaded[0], ["", ""], f"the keys the {page} page's old document held until it was unloaded")
        second = wait_for(lambda: unit_pid(session), "the unit's server brought back", timeout=60)
        check(second != first, "a new server runs")
        for page in ("index", "bubble"):
            got = wait_for(lambda: (lambda g: g if g[2] else None)(page_globals(wd, page)),
                           f"the {page} page with keys again", timeout=60)
            check_eq(got, server_files(session), f"the {page} page's globals after the server came back")
            check_eq(page_fetch(wd, got[0] + "/api/v1/fleet/status")[0], 200, f"the {page} page's request")
    finally:
        wd.quit()
        keep_server_logs(session)


# --- a stranger on the server's port, with a hub account signed in -------------

HUB_TOKEN = "hub-token-of-the-signed-in-user"

# The stand-in hub, on a port of its own: prints its address, then serves.
HUB = """
import(process.argv[1]).then(async ({ startHub }) => {
  const hub = await startHub({ token: process.argv[2] });
  console.log(hub.url);
});
"""

SIGN_IN = "localStorage.setItem('corvane.portal.account', JSON.stringify(arguments[0]))"


def start_hub(session):
    """The hub, and the servers of ours forward "/hub-proxy/" to it."""
    hub = subprocess.Popen([node_exe(session), "--input-type=module", "-e", HUB,
                            os.path.join(session.source_dir, "tests/standins/hub/server.mjs"), HUB_TOKEN],
                           stdout=subprocess.PIPE, text=True, env=session.env)
    session.procs.append(hub)
    url = hub.stdout.readline().strip()
    check(url.startswith("http://127.0.0.1:"), f"the hub's address: {url!r}")
    session.env["STANDIN_HUB_URL"] = url
    return url


def server_seen(http):
    with urllib.request.urlopen(http + "/__page__/state", timeout=5 * TIME_SCALE) as resp:
        data = json.load(resp)["data"]
    return data["requests"], data["proxied"]


def hub_through(http):
    """Requests that reached the hub through our server at `http` with the user's token."""
    return [p for p in server_seen(http)[1] if p["authorization"] == f"Bearer {HUB_TOKEN}"]


def signed_in(session, wd, hub):
    """Both pages with the server's keys and the hub account: their hub
    clients reach the hub through the server with the user's token."""
    access = wait_for(lambda: (lambda g: g if g[2] else None)(page_globals(wd, "index")),
                      "the console with keys", timeout=60)
    check_eq(access, server_files(session), "globals before")
    wd.execute(SIGN_IN, {"baseUrl": hub, "token": HUB_TOKEN, "account": {"name": "u"}})
    for page in ("index", "bubble"):
        reload_page(wd, page)
        check_eq(page_globals(wd, page), access, f"the {page} page's globals")
    wait_for(lambda: hub_through(access[0]), "the pages' hub requests through the server")
    return access


def carrying(seen, secrets):
    """The requests whose path or headers hold one of `secrets`."""
    return [s for s in seen if any(x in s[2] or any(x in v for v in s[4].values()) for x in secrets)]


def pages_work_again(session, wd, since_http=None):
    """Both pages hold the keys of the server now serving, whose listener is
    ours: each page's keyed request reaches it, and so does the hub token."""
    def settled():
        got = [page_globals(wd, page) for page in ("index", "bubble")]
        files = server_files(session)
        return files if got == [files, files] and files[0] != since_http else None
    now = wait_for(settled, "both pages with the keys of a server of ours", timeout=90)
    for page in ("index", "bubble"):
        page_globals(wd, page)
        check_eq(page_fetch(wd, now[0] + "/api/v1/fleet/status")[0], 200, f"the {page} page's request")
    wait_for(lambda: hub_through(now[0]), "the pages' hub requests through the server serving now", timeout=60)
    keyed_there = [r for r in server_seen(now[0])[0] if r["authorization"] in (f"Bearer {now[1]}", f"Bearer {now[2]}")]
    check(keyed_there, "the pages' clients reach the server serving now with its keys")
    return now


def busy_loops(session, n=8):
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(n)]
    session.procs.extend(loops)
    return loops


# What ends the server the pages were handed, with the stranger waiting on its
# port: each gives the act, and how the pages get a server of ours again once
# the watch is over (None: the shell brings one back by itself).
def child_killed(session, wd, access):
    child = server_child(session, shell_pid(session))

    def act():
        # The child's end, not the kill: a dying process lets go of its memory before its sockets.
        fd = os.pidfd_open(child)
        try:
            os.kill(child, signal.SIGKILL)
            select.select([fd], [], [], 10 * TIME_SCALE)
            return time.monotonic()
        finally:
            os.close(fd)
    return act, None


def listening(port, pid):
    """True while `pid` holds a socket listening on `port` (loopback, either family)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add(cols[9])
    fds = os.path.join("/proc", str(pid), "fd")
    for fd in os.listdir(fds):
        try:
            link = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            return True
    return False


def child_let_go(session, wd, access):
    """The child closes its listening socket and lives on: nothing ends."""
    child = server_child(session, shell_pid(session))
    port = int(access[0].rsplit(":", 1)[1])

    def act():
        os.kill(child, signal.SIGUSR2)
        wait_for(lambda: not listening(port, child), "the child let go of its listener")
        return time.monotonic()
    return act, None


def reset_that_fails(session, wd, access):
    def act():
        failed_reset(wd, None)

    def recover(thief):
        # The other user leaves; the next reset finds the ports free.
        thief.kill()
        thief.wait()
        wd.switch_to_page("index")
        status, answer = wd.invoke("reset_node_data")
        check_eq(status, "ok", f"the reset once the ports are free ({answer})")
    return act, recover


def reset_slow_server(session, wd, access):
    def act():
        start_reset(wd, None)  # answered only once the new server listens, 7 s on
    return act, None


def unit_stop(session, wd, access):
    return lambda: stop_unit(session), None


def unit_server_killed(session, wd, access):
    """The unit's server dies and systemd has not said so (yet): only its listener is gone."""
    server = unit_pid(session)
    return lambda: os.kill(server, signal.SIGKILL), None


SLOW_SERVER_MS = 7000

STRANGER_CASES = {
    "child_killed": ("a child killed", child_killed),
    "child_let_go": ("a child that closed its socket and lives on", child_let_go),
    "failed_reset": ("a reset that fails", reset_that_fails),
    "slow_reset": ("a reset whose server needs 7 s", reset_slow_server),
    "unit_stop": ("a unit stopped from outside", unit_stop),
    "system_unit_stop": ("the system's unit stopped from outside", unit_stop),
    "unit_server_killed": ("a unit's server killed while systemd says nothing", unit_server_killed),
}


def stranger_on_the_port(session, case, busy):
    """A hub account is signed in in both pages; another user takes the
    server's port the moment it is free (after a reset that fails, every
    other port too). For 30 s after the server ends, no request carrying the
    admin key, the tenant key or the hub token reaches that listener; then
    both pages work again with a server of ours."""
    what, plan = STRANGER_CASES[case]
    if case == "system_unit_stop":
        serve_as_system_unit(session)
    elif case.startswith("unit_"):
        serve_as_unit(session)
    if case == "slow_reset":
        session.env["STANDIN_SLOW_MS"] = str(SLOW_SERVER_MS)
    hub = start_hub(session)
    loops = []
    wd = WebDriver(session)
    try:
        if "unit_" in case:
            unit_manager_on_bus(session)
        access = signed_in(session, wd, hub)
        port = int(access[0].rsplit(":", 1)[1])
        hold = [p for p in range(8787, 8808) if p != port] if case == "failed_reset" else []
        thief, log = start_thief(session, port, hold)
        act, recover = plan(session, wd, access)
        loops = busy_loops(session) if busy else []
        started = time.monotonic()
        ended = act() or started
        bound = thief.stdout.readline().split()
        check(bound and bound[0] == "bound", f"the other user's listener took port {port}: {bound}")
        taken_after = float(bound[1]) - ended
        if case == "child_killed":
            check(taken_after < 0.02 * TIME_SCALE, f"the port taken {taken_after * 1000:.1f} ms after the child's end")
        if case.endswith("unit_stop"):
            # systemd's word comes a moment after the listener is gone; until then only the guard stands.
            time.sleep(2 * TIME_SCALE)
            manager_says_stopped(session)
        if case == "child_let_go":
            wait_for(lambda: f"it has no listener of ours on port {port}" in session.shell_log(),
                     "the shell noticed the listener gone", timeout=5)
        if case == "unit_server_killed":
            wait_for(lambda: f"server unit corvane.service has no listener of ours on port {port}" in session.shell_log(),
                     "the shell noticed the listener gone", timeout=5)
        time.sleep(max(0.0, started + 30 * TIME_SCALE - time.monotonic()))
        seen = thief_seen(log)
        leaked = carrying(seen, {access[1], access[2], HUB_TOKEN})
        print(f"figure: after {what}{' beside 8 busy loops' if busy else ''}: port taken after "
              f"{taken_after * 1000:.1f} ms; {len(seen)} requests reached the other user's listener in "
              f"{30 * TIME_SCALE:.0f} s, {len(leaked)} with a key or the hub token")
        check(not leaked, f"{len(leaked)} requests with a key or the hub token reached the other user's listener "
                          f"after {what}, the first: {leaked[:2]}")
        for loop in loops:
            loop.kill()
        if recover:
            recover(thief)
        now = pages_work_again(session, wd, access[0] if case != "failed_reset" else None)
        check_eq(carrying(thief_seen(log), {now[1], now[2], HUB_TOKEN}), [], "keyed requests to the other user's "
                                                                          "listener once a server of ours serves")
    finally:
        wd.quit()
        for loop in loops:
            loop.kill()
        keep_server_logs(session)


SCENARIOS = {
    "server_child_restarts": server_child_restarts,
    "server_child_keeps_ending": server_child_keeps_ending,
    "keys_leave_pages_after_failed_reset": lambda s: keys_leave_pages(s, "a failed reset", failed_reset),
    "keys_leave_pages_after_child_end": lambda s: keys_leave_pages(s, "the child's end", child_end),
    "exit_during_reset_sigterm": lambda s: exit_while_starting(s, start_reset, "sigterm"),
    "exit_during_reset_tray": lambda s: exit_while_starting(s, start_reset, "tray"),
    "exit_during_restart_sigterm": lambda s: exit_while_starting(s, start_restart, "sigterm"),
    "page_requests_leave_only_for_our_server": page_requests_leave_only_for_our_server,
    "keys_leave_pages_after_unit_stop": keys_leave_pages_after_unit_stop,
    **{f"stranger_on_port_after_{case}{'_busy' if busy else ''}":
       (lambda s, case=case, busy=busy: stranger_on_the_port(s, case, busy))
       for case in STRANGER_CASES for busy in (False, True)},
}

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv))
