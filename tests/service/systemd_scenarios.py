#!/usr/bin/python3
"""Scenarios of the unit reading against a real systemd 252 user manager, a D-Bus that never answers,
and the wipe's guards against bind mounts, each in private namespaces as in scenarios.py.

The real manager runs as an ordinary user (uid 1000) with its own session bus and a control group
delegated to it; /usr/bin/node is replaced by a recorder that writes down the arguments and the working
folder systemd really gave it and then listens on its --port. For each unit, the folder the shell reads
(before the start, and from the running process) is compared with the folder the program really got.

usage: systemd_scenarios.py --driver PATH --only NAME | --list
"""
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenarios as sc  # noqa: E402
from scenarios import Fixture, Skip, check, eq, q, scenario, TIME_SCALE  # noqa: E402

UID = 1000
TABLE = os.path.join(sc.HERE, "unit_table.json")

RECORDER = r"""#!/usr/bin/python3
import json, os, socket, sys, time
args = sys.argv[1:]
port = 8787
for i, a in enumerate(args):
    if a == "--port" and i + 1 < len(args):
        port = int(args[i + 1]) if args[i + 1].isdigit() else port
        break
    if a.startswith("--port="):
        port = int(a[7:]) if a[7:].isdigit() else port
        break
with open(os.environ.get("CV_RECORD", "/cv-record/got.json") + ".tmp", "w") as f:
    json.dump({"argv": sys.argv, "cwd": os.getcwd()}, f)
os.rename(os.environ.get("CV_RECORD", "/cv-record/got.json") + ".tmp", os.environ.get("CV_RECORD", "/cv-record/got.json"))
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", port))
    s.listen(8)
except OSError:
    pass
while True:
    time.sleep(60)
"""


def data_folder(argv, cwd):
    """The folder a program started with argv in cwd uses: its --data-dir, against cwd."""
    args = argv[1:]
    for i, a in enumerate(args):
        if a == "--data-dir":
            return os.path.normpath(os.path.join(cwd, args[i + 1])) if i + 1 < len(args) else None
        if a.startswith("--data-dir="):
            return os.path.normpath(os.path.join(cwd, a[len("--data-dir="):]))
    return None


class Manager:
    """A systemd user manager of uid UID with its own session bus, in a control group delegated to it."""

    def __init__(self, fx):
        sc.need_cgroup()
        if not os.path.exists("/usr/bin/systemd") or not shutil.which("dbus-daemon"):
            raise Skip("systemd or dbus-daemon is not installed")
        self.fx = fx
        self.run_dir = os.path.join(fx.root, "run-user")
        os.makedirs(self.run_dir, mode=0o700)
        for p in (self.run_dir, fx.root):
            os.chown(p, UID, UID)
        for top, dirs, files in os.walk(fx.home):
            for n in [top] + [os.path.join(top, x) for x in dirs + files]:
                os.chown(n, UID, UID)
        os.makedirs("/run/systemd/system", exist_ok=True)  # "booted with systemd"
        with open("/proc/self/cgroup") as f:
            own = next(l[3:].strip() for l in f if l.startswith("0::"))
        self.group = os.path.join(sc.CGROUP_ROOT, own.lstrip("/"), "cv-manager")
        os.makedirs(self.group)
        for n in [self.group] + [os.path.join(self.group, x) for x in os.listdir(self.group)]:
            os.chown(n, UID, UID)
        self.bus = "unix:path=" + os.path.join(self.run_dir, "bus")
        self.env = {"HOME": fx.home, "XDG_RUNTIME_DIR": self.run_dir, "DBUS_SESSION_BUS_ADDRESS": self.bus,
                    "PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
        try:
            self.env["USER"] = pwd.getpwuid(UID).pw_name
        except KeyError:
            pass
        self.daemon = subprocess.Popen(self.as_user(["dbus-daemon", "--session", "--address=" + self.bus, "--nofork",
                                                     "--nopidfile"]), env=self.env)
        self.wait_for(lambda: os.path.exists(os.path.join(self.run_dir, "bus")), "the session bus")
        log = open(os.path.join(fx.root, "manager.log"), "w")

        def into_group():
            with open(os.path.join(self.group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
        self.manager = subprocess.Popen(self.as_user(["/usr/bin/systemd", "--user", "--log-target=console"]), env=self.env, stdout=log,
                                        stderr=log, preexec_fn=into_group)
        try:
            self.wait_for(lambda: self.systemctl("is-system-running", check=False).stdout.strip() in
                          ("running", "degraded"), "the manager", 20)
        except sc.Failure:
            self.stop()
            raise Skip("systemd --user did not start here: " + open(os.path.join(fx.root, "manager.log")).read()[-400:])

    def as_user(self, cmd):
        return ["setpriv", f"--reuid={UID}", f"--regid={UID}", "--clear-groups", *cmd]

    def systemctl(self, *args, check=True):
        try:
            r = subprocess.run(self.as_user(["systemctl", "--user", *args]), env=self.env, capture_output=True,
                               text=True, timeout=20 * TIME_SCALE)
        except subprocess.TimeoutExpired:
            jobs = subprocess.run(self.as_user(["sh", "-c", "systemctl --user list-jobs --no-pager; systemctl --user status --no-pager corvane; ps -ef"]), env=self.env,
                                  capture_output=True, text=True, timeout=20 * TIME_SCALE)
            raise sc.Failure(f"systemctl --user {' '.join(args)} hung; jobs:\n{jobs.stdout}{jobs.stderr}\nthe manager said:\n" +
                             open(os.path.join(self.fx.root, "manager.log")).read()[-3000:])
        if check and r.returncode != 0:
            raise sc.Failure(f"systemctl --user {' '.join(args)}: {r.stderr.strip()}")
        return r

    def wait_for(self, cond, what, seconds=10):
        end = time.monotonic() + seconds * TIME_SCALE
        while time.monotonic() < end:
            if cond():
                return
            time.sleep(0.05)
        raise sc.Failure(f"{what} did not come up")

    def stop(self):
        for p in (self.manager, self.daemon):
            p.terminate()
        for p in (self.manager, self.daemon):
            try:
                p.wait(timeout=10 * TIME_SCALE)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def install_recorder(fx):
    """/usr/bin/node becomes the recorder in this mount namespace."""
    rec_dir = os.path.join(fx.root, "record")
    os.makedirs(rec_dir, mode=0o777)
    os.chmod(rec_dir, 0o777)
    path = os.path.join(fx.root, "node-recorder")
    with open(path, "w") as f:
        f.write(RECORDER.replace('"/cv-record/got.json"', repr(os.path.join(rec_dir, "got.json"))))
    os.chmod(path, 0o755)
    subprocess.run(["mount", "--bind", path, "/usr/bin/node"], check=True)
    return os.path.join(rec_dir, "got.json")


def private_tree(*folders):
    for d in folders:
        os.makedirs(d, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=777", "tmpfs", d], check=True)


def issue_cases(home):
    """Units beyond the table: (name, unit, {drop-in path: text}, {file: text})."""
    env_file = "/srv/agent.env"
    return [
        ("EnvironmentFile over Environment",
         f"[Service]\nEnvironment=D=/srv/from-env\nEnvironmentFile=-{env_file}\n"
         "ExecStart=/usr/bin/node s.js --data-dir ${D}\n", {}, {env_file: "D=/srv/from-file\n"}),
        ("only an EnvironmentFile",
         f"[Service]\nEnvironmentFile={env_file}\nExecStart=/usr/bin/node s.js --data-dir ${{D}}/data\n", {},
         {env_file: "# comment\nD='/srv/quoted file'\n"}),
        ("a shell that changes folder",
         "[Service]\nExecStart=/bin/sh -c 'cd /srv/shcd && exec node s.js --data-dir data'\n", {}, {}),
        ("a shell that expands $HOME",
         "[Service]\nExecStart=/bin/sh -c 'exec node s.js --data-dir \"$HOME/agent\"'\n", {}, {}),
        ("--data-dir before a later WorkingDirectory",
         "[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/data\nWorkingDirectory=/srv/app\n", {}, {}),
        ("a drop-in replaces ExecStart",
         "[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/main\n",
         {"corvane.service.d/override.conf": "[Service]\nExecStart=\nExecStart=/usr/bin/node s.js --data-dir /srv/override\n"},
         {}),
        ("a drop-in sets WorkingDirectory",
         "[Service]\nExecStart=/usr/bin/node s.js --data-dir rel\n",
         {"corvane.service.d/wd.conf": "[Service]\nWorkingDirectory=/srv/wd\n"}, {}),
        ("a type-level drop-in",
         "[Service]\nExecStart=/usr/bin/node s.js --data-dir rel\n",
         {"service.d/wd.conf": "[Service]\nWorkingDirectory=/srv/typewd\n"}, {}),
        ("a NUL ends the line",
         "[Service]\nExecStart=/usr/bin/node s.js --port 8799 --data-dir /srv/nul\0 --port 8801 --data-dir /srv/other\n",
         {}, {}),
        ("StateDirectory",
         "[Service]\nStateDirectory=agent\nExecStart=/usr/bin/node s.js --data-dir ${STATE_DIRECTORY}\n", {}, {}),
        ("UnsetEnvironment",
         "[Service]\nEnvironment=D=/srv/set\nUnsetEnvironment=D\nExecStart=/usr/bin/node s.js --data-dir /srv/u${D}\n",
         {}, {}),
        ("XDG_RUNTIME_DIR of the manager",
         "[Service]\nExecStart=/usr/bin/node s.js --data-dir ${XDG_RUNTIME_DIR}/agent\n", {}, {}),
        ("${D:-default}",
         "[Service]\nEnvironment=D=/srv/x\nExecStart=/usr/bin/node s.js --data-dir ${D:-/srv/fallback}\n", {}, {}),
    ]


@scenario
def real_manager_folders(driver):
    """The folder the reader gives against the folder the started program really got."""
    fx = Fixture(driver)
    unit_dir = os.path.dirname(fx.user_unit)
    os.makedirs(unit_dir)
    private_tree("/srv", "/opt")
    record = install_recorder(fx)
    mgr = Manager(fx)
    with open(TABLE, encoding="utf-8") as f:
        rows = json.load(f)
    cases = []
    for row in rows:
        unit = row["unit"].replace("/home/tester", fx.home).replace("/tmp/cv-unit-table/run", mgr.run_dir)
        cases.append((row["name"], unit, {}, {}, row["systemd"].get("wd")))
    cases += [c + (None,) for c in issue_cases(fx.home)]
    env = {"DBUS_SESSION_BUS_ADDRESS": mgr.bus, "XDG_RUNTIME_DIR": mgr.run_dir}
    results = {"agree": 0, "refused": 0, "no folder": 0, "not started": 0, "file agrees": 0, "running agrees": 0}
    named = {"refused": [], "not started": [], "no folder": []}
    wrong = []
    try:
        for name, unit, drop_ins, files, wd in cases:
            for d in ("corvane.service.d", "service.d"):
                shutil.rmtree(os.path.join(unit_dir, d), ignore_errors=True)
            with open(fx.user_unit, "w", encoding="utf-8", newline="", errors="surrogateescape") as f:
                f.write(unit)
            for rel, text in drop_ins.items():
                os.makedirs(os.path.dirname(os.path.join(unit_dir, rel)), exist_ok=True)
                with open(os.path.join(unit_dir, rel), "w") as f:
                    f.write(text)
            for path, text in files.items():
                with open(path, "w") as f:
                    f.write(text)
            for d in ("/srv/shcd", "/srv/app", "/srv/wd", "/srv/typewd", "/opt/w", "/opt/agent", "/opt/corvane",
                      "/srv/w/x", "/srv/later", os.path.join(fx.home, "prog")):
                os.makedirs(d, exist_ok=True)
            # The folder systemd starts the program in must be there, or nothing starts.
            if wd and wd.startswith(("/srv/", "/opt/")):
                os.makedirs(wd, exist_ok=True)
            if os.path.exists(record):
                os.unlink(record)
            mgr.systemctl("daemon-reload")
            before = fx.run("discover", env=env, as_uid=UID)["def"]
            # With no manager answering, the file and its drop-ins are read by systemd's rules.
            from_file = fx.run("discover", env={**env, "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"},
                               as_uid=UID)["def"]
            started = mgr.systemctl("start", "--no-block", "corvane", check=False).returncode == 0
            got = None
            end = time.monotonic() + 5 * TIME_SCALE
            while started and time.monotonic() < end and not os.path.exists(record):
                time.sleep(0.05)
            if os.path.exists(record):
                with open(record) as f:
                    r = json.load(f)
                got = data_folder(r["argv"], r["cwd"])
                time.sleep(0.3)  # the recorder listens right after writing
            running = fx.run("discover", env=env, as_uid=UID)["def"] if got else None
            mgr.systemctl("stop", "corvane", check=False)
            mgr.systemctl("reset-failed", "corvane", check=False)
            if not got:
                what = "not started" if not os.path.exists(record) else "no folder"
                results[what] += 1
                named[what].append(name)
                continue
            # Not running: the reader's folder, or its refusal; running: the process's own.
            for when, d in (("before the start", before), ("from the file", from_file), ("while running", running)):
                if d is None or d.get("unusable"):
                    wrong.append(f"{name} ({when}): no usable unit read, the program got {got}")
                elif d.get("dataDirUnknown"):
                    # A running server tells its folder itself: only a reading without it may be refused.
                    if when == "while running":
                        wrong.append(f"{name} ({when}): refused ({d['dataDirUnknown']}), the program got {got}")
                    elif when == "before the start":
                        results["refused"] += 1
                        named["refused"].append(f"{name}: {d['dataDirUnknown']}")
                elif os.path.normpath(d["dataDir"]) != got:
                    wrong.append(f"{name} ({when}): read {d['dataDir']}, the program got {got} — a reset would wipe it")
                else:
                    results[{"before the start": "agree", "from the file": "file agrees"}.get(when, "running agrees")] += 1
    finally:
        mgr.stop()
    print(f"real manager, {len(cases)} units: {json.dumps(results)}")
    for what, names in named.items():
        print(f"  {what}: " + "; ".join(names))
    for w in wrong:
        print("  differs: " + w)
    check(not wrong, f"{len(wrong)} readings differ from the folder the program got")


# The reader's deadline for the whole manager reading (unit_bus.cpp).
BUS_DEADLINE_S = 2


def timed_discover(fx, address, what):
    """Seconds one discover takes against the bus at `address`; the unit file's reading must come back."""
    start = time.monotonic()
    d = fx.run("discover", env={"DBUS_SESSION_BUS_ADDRESS": address})["def"]
    took = time.monotonic() - start
    eq(d["dataDir"], "/srv/from-the-file", what)
    return took


def check_within_deadline(times, base, what):
    """Each reading past a bus that never answers costs the deadline over the reading with no bus at
    all, and little more: GDBus's own waits (25 s) or a longer deadline are far past the bound."""
    bound = base + BUS_DEADLINE_S + 3 * TIME_SCALE
    print(f"svc_driver discover {what}: " + ", ".join(f"{t:.2f} s" for t in times) +
          f" (without a bus {base:.2f} s, bound {bound:.2f} s)")
    check(max(times) <= bound, f"discover {what} takes at most {bound:.2f} s, took {max(times):.2f} s")


STANDIN = r"""#!/usr/bin/python3
import http.server, json, os, secrets, sys
RECORD = None
# A shell's child is given its port, folder and key in the environment, a unit's server in its arguments.
args, port, data = sys.argv[1:], int(os.environ.get("PORT", "8787")), os.environ.get("DATA_DIR")
i = 0
while i < len(args):
    a = args[i]
    if a in ("--port", "--data-dir") and i + 1 < len(args):
        if a == "--port":
            port = int(args[i + 1])
        else:
            data = args[i + 1]  # the last one counts, as with many servers
        i += 2
        continue
    if a.startswith("--port="):
        port = int(a[7:])
    elif a.startswith("--data-dir="):
        data = a[11:]
    i += 1
if os.environ.get("CV_FAIL"):
    sys.exit(1)  # a server that never comes up
if args[:1] == ["migrate.js"]:
    sys.exit(0)  # a step before the server that leaves no trace
data = os.path.abspath(data or ".")
os.makedirs(data, exist_ok=True)
key = os.environ.get("ADMIN_API_KEY") or secrets.token_hex(16)
with open(os.path.join(data, "admin.json"), "w") as f:
    json.dump({"apiKey": key}, f)
with open(os.path.join(data, "server-port"), "w") as f:
    f.write(f"{port}\n")
if os.environ.get("CV_CHDIR"):
    os.chdir(os.environ["CV_CHDIR"])


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/healthz":
            code, body = 200, {"status": "ok"}
        elif self.headers.get("Authorization") == "Bearer " + key:
            code, body = 200, {}
        else:
            code, body = 401, {}
        raw = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def log_message(self, *a):
        pass


server = http.server.HTTPServer(("127.0.0.1", port), Handler)
if RECORD:
    with open(RECORD, "a") as f:
        f.write(json.dumps({"argv": sys.argv, "cwd": os.getcwd()}) + "\n")
server.serve_forever()
"""


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), 1).close()
        return True
    except OSError:
        return False


RACER = r"""#!/usr/bin/python3
# A process of the same user that swaps a folder inside the data folder for a link to another folder
# while the wipe empties it: the wiping driver (found by the token in its environment) is held still
# from the first deletion there until the link is in place.
import ctypes, os, signal, sys, time
folder, victim, token, ready = sys.argv[1:5]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_CLOEXEC)
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), 0x200) < 0:  # IN_DELETE
    sys.exit(1)
open(ready, "w").close()
wiper = None
while wiper is None:
    for p in os.listdir("/proc"):
        try:
            if (p.isdigit() and open(f"/proc/{p}/comm").read().strip() == "svc_driver" and
                    token.encode() in open(f"/proc/{p}/environ", "rb").read().split(b"\0")):
                wiper = int(p)
        except OSError:
            pass
    time.sleep(0.01)
os.read(fd, 4096)
os.kill(wiper, signal.SIGSTOP)
try:
    os.rename(folder, folder + ".moved")
    os.symlink(victim, folder)
    open(ready + ".swapped", "w").close()
finally:
    os.kill(wiper, signal.SIGCONT)
"""

RACE_FILES = 2000


def reset_cases(home):
    """Rows: name, unit, wiped (the folder the wipe empties, None when refused or nothing is), why (what the
    answer must hold, None for success), running (started before the reset), files ({path: text}),
    left (the wipe leaves something, and its error is the answer), partial (the wipe stops early, so what it
    did not reach may stay) and setup (fx, mgr -> cleanup, which checks what the setup added)."""
    glob_env = "/srv/env.d/a.env"

    def row(name, unit, wiped=None, why=None, running=False, files=None, left=False, partial=False, setup=None):
        return dict(name=name, unit=unit, wiped=wiped, why=why, running=running, files=files or {},
                    left=left or partial, partial=partial, setup=setup)

    def bash_profile(fx, mgr):
        profile = os.path.join(fx.home, ".bash_profile")
        with open(profile, "w") as f:
            f.write("cd /srv/app\n")
        return lambda: os.unlink(profile)

    def mount_inside(fx, mgr):
        inside = "/srv/mounted/sh ared"
        os.makedirs(inside, exist_ok=True)
        subprocess.run(["mount", "--bind", "/srv/precious", inside], check=True)
        return lambda: subprocess.run(["umount", inside], check=True)

    def root_owned_inside(fx, mgr):
        # A folder of another user inside the data folder: the server's user cannot empty it.
        sealed = "/srv/locked/sealed"
        os.makedirs(sealed, exist_ok=True)
        os.chown(sealed, 0, 0)
        os.chmod(sealed, 0o755)
        with open(os.path.join(sealed, "kept"), "w") as f:
            f.write("root's\n")
        return lambda: shutil.rmtree(sealed)

    def racer(fx, mgr):
        deep = "/srv/race/deep"
        os.makedirs(deep, exist_ok=True)
        os.makedirs("/srv/victim", exist_ok=True)
        for i in range(RACE_FILES):
            for d in (deep, "/srv/victim"):
                with open(os.path.join(d, f"f{i}"), "w") as f:
                    f.write("x")
        subprocess.run(["chown", "-R", f"{UID}:{UID}", "/srv/race", "/srv/victim"], check=True)
        script = os.path.join(fx.root, "racer")
        with open(script, "w") as f:
            f.write(RACER)
        os.chmod(script, 0o755)
        ready = os.path.join(fx.root, "record-racer")
        token = "CV_RACE_TOKEN=" + os.path.basename(fx.root)
        p = subprocess.Popen(mgr.as_user([script, deep, "/srv/victim", token, ready]), env=mgr.env)
        mgr.wait_for(lambda: os.path.exists(ready) or p.poll() is not None, "the racer")
        check(p.poll() is None, "the racer watches the folder")
        fx.race_env = {"CV_RACE_TOKEN": os.path.basename(fx.root)}

        def cleanup():
            fx.race_env = {}
            if p.poll() is None:
                p.kill()
            p.wait()
            check(os.path.exists(ready + ".swapped"), "the racer swapped the folder for a link during the wipe")
            kept = len([n for n in os.listdir("/srv/victim") if n.startswith("f")])
            check(kept == RACE_FILES, f"the other folder's files are kept ({kept} of {RACE_FILES})")
            for d in ("/srv/race", "/srv/victim"):
                shutil.rmtree(d, ignore_errors=True)
        return cleanup

    return [
        row("a plain unit", "[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/plain\n", "/srv/plain"),
        row("a namespaced unit binding onto the default folder",
            "[Service]\nPrivateUsers=yes\nProtectHome=tmpfs\nBindPaths=/srv/real:%h/.corvane_data\n"
            "ExecStart=/usr/bin/node s.js --data-dir %h/.corvane_data\n", "/srv/real", running=True),
        row("a sidecar on another port",
            "[Service]\nExecStartPre=/bin/sh -c '/usr/bin/node side.js --port 8790 --data-dir /srv/side "
            ">/dev/null 2>&1 &'\nExecStart=/usr/bin/node s.js --data-dir /srv/main\n", "/srv/main", running=True),
        row("a server that changes folder",
            "[Service]\nWorkingDirectory=/srv/wd\nEnvironment=CV_CHDIR=/srv/elsewhere\n"
            "ExecStart=/usr/bin/node s.js --data-dir data\n",
            why="the server on 127.0.0.1:8787 does not accept the key of \"data\"", running=True),
        row("an EnvironmentFile glob",
            "[Service]\nEnvironmentFile=-/srv/env.d/*.env\nExecStart=/usr/bin/node s.js --data-dir ${D}\n",
            "/srv/globbed", files={glob_env: "D=/srv/globbed\n"}),
        row("env -C", "[Service]\nWorkingDirectory=/srv/wd\nExecStart=/usr/bin/env -C /srv/app /usr/bin/node s.js "
            "--data-dir data\n", "/srv/app/data"),
        row("bash -lc whose profile changes folder",
            "[Service]\nWorkingDirectory=/srv/wd\nExecStart=/bin/bash -lc 'exec /usr/bin/node s.js --data-dir data'\n",
            "/srv/app/data", setup=bash_profile),
        row("Type=oneshot whose second ExecStart= names another folder",
            "[Service]\nType=oneshot\nRemainAfterExit=yes\n"
            "ExecStart=/bin/sh -c '/usr/bin/node s.js --data-dir /srv/first >/dev/null 2>&1 &'\n"
            "ExecStart=/usr/bin/node migrate.js --data-dir /srv/second\n", "/srv/first"),
        row("--data-dir twice", "[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/first --data-dir /srv/second\n",
            why="the server was given --data-dir 2 times"),
        row("an empty --data-dir", "[Service]\nWorkingDirectory=/srv/wd\nExecStart=/usr/bin/node s.js --data-dir=\n",
            why="the server was given an empty --data-dir"),
        # Started first in one folder and, after the wipe, in another: the answer names the one left as it was.
        row("a server back in another folder",
            "[Service]\nExecStart=/bin/sh -c 'if [ -e /srv/wd/started ]; then exec /usr/bin/node s.js --data-dir "
            "/srv/second; else touch /srv/wd/started; exec /usr/bin/node s.js --data-dir /srv/first; fi'\n",
            "/srv/first", "清除数据后节点使用了另一个数据目录 \"/srv/second\"，它未被清除", running=True),
        # Units that never come up are read as written, and only when their start is plain.
        row("a plain unit that does not come up",
            "[Service]\nType=oneshot\nEnvironment=CV_FAIL=1\nExecStart=/usr/bin/node s.js --data-dir /srv/plain\n",
            "/srv/plain", "清除数据后节点未能启动"),
        row("two ExecStart= lines that do not come up",
            "[Service]\nType=oneshot\nEnvironment=CV_FAIL=1\nExecStart=/usr/bin/node s.js --data-dir /srv/first\n"
            "ExecStart=/usr/bin/node s.js --data-dir /srv/second\n", why="ExecStart= runs 2 commands"),
        row("a namespaced unit that does not come up",
            "[Service]\nType=oneshot\nEnvironment=CV_FAIL=1\nPrivateUsers=yes\nProtectHome=tmpfs\n"
            "BindPaths=/srv/real:%h/.corvane_data\nExecStart=/usr/bin/node s.js --data-dir %h/.corvane_data\n",
            why="the service has its own view of the files (BindPaths=, ProtectHome=)"),
        row("a mount inside the folder", "[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/mounted\n",
            "/srv/mounted", "数据目录中挂载的其他文件系统未清除：\"/srv/mounted/sh ared\"", left=True,
            setup=mount_inside),
        row("an entry the server's user cannot delete", "[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/locked\n",
            "/srv/locked", "删除 \"/srv/locked/sealed\" 失败：Permission denied", partial=True,
            setup=root_owned_inside),
        row("a link swapped in during the wipe", "[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/race\n",
            "/srv/race", "删除 \"/srv/race/deep\" 失败：Not a directory", partial=True, setup=racer),
    ]


CANARIES = ("/srv/plain", "/srv/real", "/srv/main", "/srv/side", "/srv/wd/data", "/srv/elsewhere/data",
            "/srv/globbed", "/srv/fallback", "/srv/app/data", "/srv/first", "/srv/second", "/srv/wd",
            "/srv/mounted", "/srv/precious", "/srv/locked", "/srv/race")


def seed(folder):
    """A folder as a server leaves it, with a file of its own that only a wipe removes."""
    os.makedirs(folder, exist_ok=True)
    for name, text in (("admin.json", '{"apiKey":"stale"}'), ("canary", "keep")):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    subprocess.run(["chown", "-R", f"{UID}:{UID}", folder], check=True)


def reset_bench(driver, recording=False):
    """(fixture, manager, the driver's environment, record) for resets of units whose node is the stand-in
    server; `recording`: the stand-in appends each start that listens ({argv, cwd}) to the file `record`."""
    fx = Fixture(driver)
    os.makedirs(os.path.dirname(fx.user_unit))
    private_tree("/srv", "/opt")
    record = os.path.join(fx.root, "starts", "got.jsonl") if recording else None
    node = os.path.join(fx.root, "node-standin")
    with open(node, "w") as f:
        f.write(STANDIN.replace("RECORD = None", f"RECORD = {record!r}"))
    os.chmod(node, 0o755)
    subprocess.run(["mount", "--bind", node, "/usr/bin/node"], check=True)
    if record:
        os.makedirs(os.path.dirname(record), mode=0o777)
        os.chmod(os.path.dirname(record), 0o777)
    mgr = Manager(fx)
    env = {"DBUS_SESSION_BUS_ADDRESS": mgr.bus, "XDG_RUNTIME_DIR": mgr.run_dir,
           "PATH": ":".join(p for p in fx.env["PATH"].split(":") if "fake-systemctl" not in p)}
    # The driver runs as that user: its log goes to a state folder of its own.
    subprocess.run(["chown", "-R", f"{UID}:{UID}", fx.state], check=True)
    return fx, mgr, env, record


@scenario
def real_manager_resets(driver):
    """Resets of hand-written units against a real manager: only the folder the server uses is wiped."""
    fx, mgr, env, _ = reset_bench(driver)
    default = os.path.join(fx.home, ".corvane_data")
    wrong = []
    try:
        for c in reset_cases(fx.home):
            name, wiped, why, files = c["name"], c["wiped"], c["why"], c["files"]
            with open(fx.user_unit, "w") as f:
                f.write(c["unit"])
            for path, text in files.items():
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            for d in CANARIES + (default,):
                seed(d)
            fx.race_env = {}
            cleanup = c["setup"](fx, mgr) if c["setup"] else None
            mgr.systemctl("daemon-reload")
            if c["running"]:
                mgr.systemctl("start", "corvane")
                mgr.wait_for(lambda: listening(8787), f"{name}: the server")
            seen = len(fx.log_lines())
            try:
                reply = fx.run("reset", env={**env, **fx.race_env}, as_uid=UID)["reset"]
            finally:
                lines = fx.log_lines()[seen:]
                mgr.systemctl("stop", "corvane", check=False)
                mgr.systemctl("reset-failed", "corvane", check=False)
                for path in files:
                    os.unlink(path)
                if cleanup:
                    try:
                        cleanup()
                    except sc.Failure as e:
                        wrong.append(f"{name}: {e}")
            lost = [d for d in CANARIES + (default,) if d != wiped and not os.path.exists(os.path.join(d, "canary"))]
            if lost:
                wrong.append(f"{name}: files lost in {lost}")
            if wiped and not c["partial"] and os.path.exists(os.path.join(wiped, "canary")):
                wrong.append(f"{name}: {wiped} was not wiped")
            # The log names the folder that was wiped, not a descriptor's path nor only the server's view of it.
            if wiped and not c["left"] and not any(l.startswith("debug reset: removed ") and f'"{wiped}"' in l for l in lines):
                wrong.append(f"{name}: the reset line does not name {wiped}: {lines}")
            if any(l.startswith("local node ready: ") and "/proc/self/fd" in l for l in lines):
                wrong.append(f"{name}: a ready line names a descriptor: {lines}")
            if why is None and not reply.get("ok"):
                wrong.append(f"{name}: answered {reply}")
            if why is not None and (reply.get("ok") or why not in reply.get("error", "")):
                wrong.append(f"{name}: answered {reply}, not the error ({why})")
            print(f"  {name}: {reply.get('error') or 'ok'}")
    finally:
        mgr.stop()
    for w in wrong:
        print("  wrong: " + w)
    check(not wrong, f"{len(wrong)} resets went wrong")


# What start-up may take with a unit whose start job never ends, or fails: a few probes, no more.
ENSURE_BOUND_S = 20


@scenario
def real_manager_ensures(driver):
    """Start-up with a stopped unit of another installer that runs the server as Type=oneshot, against a
    real manager: its start job never ends, so start-up must not wait for it; a server that comes up is
    used, a start that fails ends the wait early and falls back to the shell's child."""
    fx, mgr, env, _ = reset_bench(driver)
    for d in ("/srv/oneshot", "/srv/remain", "/srv/failing"):
        os.makedirs(d)
        os.chown(d, UID, UID)
    failed = "the unit failed as it started (exit-code)"
    rows = [
        # name, unit, the folder of the server used (None: the shell's child), the error, most 1 s pauses
        ("Type=oneshot running the server",
         "[Service]\nType=oneshot\nExecStart=/usr/bin/node s.js --data-dir /srv/oneshot\n", "/srv/oneshot", None, 30),
        ("Type=oneshot with RemainAfterExit=yes running the server",
         "[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/usr/bin/node s.js --data-dir /srv/remain\n",
         "/srv/remain", None, 30),
        # The failed start ends the wait: the 30 probes of a start that might still come up are not spent.
        ("Type=oneshot whose start fails",
         "[Service]\nType=oneshot\nEnvironment=CV_FAIL=1\nExecStart=/usr/bin/node s.js --data-dir /srv/failing\n",
         None, failed, 10),
    ]
    bound = ENSURE_BOUND_S * TIME_SCALE
    wrong = []
    try:
        for name, unit, used, error, most_pauses in rows:
            with open(fx.user_unit, "w") as f:
                f.write(unit)
            mgr.systemctl("daemon-reload")
            seen = len(fx.log_lines())
            begun = time.monotonic()
            try:
                out = fx.run("ensure", fx.ws, env=env, as_uid=UID, timeout=bound)
            except subprocess.TimeoutExpired:
                wrong.append(f"{name}: start-up gave no answer within {bound:.0f} s")
                continue
            finally:
                took = time.monotonic() - begun
                lines = fx.log_lines()[seen:]
                mgr.systemctl("stop", "corvane", check=False)
                mgr.systemctl("reset-failed", "corvane", check=False)
            node = out["node"]
            print(f"  {name}: {took:.1f} s, {node['http']} child={node['childPid']} error={node['error']}")
            if "node service is installed but not running — starting it" not in lines:
                wrong.append(f"{name}: the unit was not started: {lines}")
            if node["error"] != error:
                wrong.append(f"{name}: error {node['error']!r}, not {error!r}")
            if out["pauses"].get("1000", 0) > most_pauses:
                wrong.append(f"{name}: {out['pauses']} one-second pauses, at most {most_pauses}")
            if used:
                key = json.load(open(os.path.join(used, "admin.json")))["apiKey"]
                if (node["http"], node["childPid"], node["adminKey"]) != ("http://127.0.0.1:8787", None, key):
                    wrong.append(f"{name}: the unit's server in {used} is not the one used: {node}")
                if not any(l.startswith("local node ready: ") and f"service=SystemdUser data_dir={q(used)} " in l
                           for l in lines):
                    wrong.append(f"{name}: no ready line for {used}: {lines}")
            else:
                key = json.load(open(os.path.join("/srv/failing", "admin.json")))["apiKey"]
                if not node["childPid"] or node["adminKey"] != key:
                    wrong.append(f"{name}: no shell child in the unit's folder after the failed start: {node}")
                for line in (f"service start failed: {error}",
                             "node service is managed by install.sh and stayed unhealthy — leaving its definition untouched"):
                    if line not in lines:
                        wrong.append(f"{name}: no line {line!r}: {lines}")
            with open(fx.user_unit) as f:
                if f.read() != unit:
                    wrong.append(f"{name}: the unit of another installer was rewritten")
    finally:
        mgr.stop()
    for w in wrong:
        print("  wrong: " + w)
    check(not wrong, f"{len(wrong)} start-ups went wrong")


def table_resets(driver, half):
    """Each loaded unit of the reading table reset against a real manager: a server that came up with one
    --data-dir has that folder wiped and the reset succeeds; whatever else happens, no other folder loses
    a file. Every other row (`half` 0 or 1), so the two halves run side by side."""
    fx, mgr, env, record = reset_bench(driver, recording=True)
    with open(TABLE, encoding="utf-8") as f:
        rows = [r for r in json.load(f) if r["systemd"]["load"] == "loaded"][half::2]

    def here(path):
        return path.replace("/home/tester", fx.home).replace("/tmp/cv-unit-table/run", mgr.run_dir)

    def seedable(d):
        return d and d.startswith(("/srv/", "/opt/", fx.home + "/", mgr.run_dir + "/"))

    folders = sorted({os.path.normpath(here(r["shell"]["data_dir"])) for r in rows} |
                     {os.path.join(fx.home, ".corvane_data")})
    folders = [d for d in folders if seedable(d)]
    wrong, wiped = [], 0
    try:
        for row in rows:
            name = row["name"]
            with open(fx.user_unit, "w", encoding="utf-8", newline="", errors="surrogateescape") as f:
                f.write(here(row["unit"]))
            for d in folders:
                seed(d)
            for d in ("/opt/w", "/opt/agent", "/srv/w/x", "/srv/later", "/srv/second", os.path.join(fx.home, "prog")):
                os.makedirs(d, exist_ok=True)
            if row["systemd"].get("wd", "").startswith(("/srv/", "/opt/")):
                os.makedirs(row["systemd"]["wd"], exist_ok=True)
            if os.path.exists(record):
                os.unlink(record)
            mgr.systemctl("daemon-reload")
            seen = len(fx.log_lines())
            try:
                reply = fx.run("reset", env=env, as_uid=UID)["reset"]
            finally:
                lines = fx.log_lines()[seen:]
                mgr.systemctl("stop", "corvane", check=False)
                mgr.systemctl("reset-failed", "corvane", check=False)
            starts = []
            if os.path.exists(record):
                with open(record) as f:
                    starts = [json.loads(l) for l in f if l.strip()]
            # The folder of the server that came up first: the one the reset saw.
            got, plain = None, False
            if starts:
                argv, cwd = starts[0]["argv"], starts[0]["cwd"]
                given = [a for i, a in enumerate(argv[1:], 1) if argv[i - 1] == "--data-dir" or a.startswith("--data-dir=")]
                got = data_folder(argv, cwd)
                plain = len(given) == 1 and given[0] not in ("", "--data-dir=") and seedable(got)
            lost = [d for d in folders if d != got and not os.path.exists(os.path.join(d, "canary"))]
            if lost:
                wrong.append(f"{name}: files lost in {lost}")
            if reply.get("ok"):
                if not any(l.startswith("debug reset: removed ") and q(got) in l for l in lines):
                    wrong.append(f"{name}: answered ok, but the server's folder {got} is not the one wiped: {lines}")
                wiped += 1
            elif plain:
                wrong.append(f"{name}: the server came up in {got} and the reset answered {reply}")
            print(f"  {name}: {reply.get('error') or 'ok'}")
    finally:
        mgr.stop()
    print(f"{wiped} of {len(rows)} units wiped")
    for w in wrong:
        print("  wrong: " + w)
    check(not wrong, f"{len(wrong)} resets went wrong")


@scenario
def real_manager_table_resets_even(driver):
    table_resets(driver, 0)


@scenario
def real_manager_table_resets_odd(driver):
    table_resets(driver, 1)


@scenario
def discover_with_silent_bus(driver):
    """A session bus that accepts and never answers costs the reader its deadline, no more; the file is read."""
    fx = Fixture(driver)
    os.makedirs(os.path.dirname(fx.user_unit))
    with open(fx.user_unit, "w") as f:
        f.write("[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/from-the-file\n")
    # The same reading where no bus listens at all (refused at once): what the driver costs by itself.
    base = max(timed_discover(fx, "unix:path=" + os.path.join(fx.root, "no-bus"), "the file's reading without a bus")
               for _ in range(2))
    path = os.path.join(fx.root, "silent-bus")
    silent = socket.socket(socket.AF_UNIX)
    silent.bind(path)
    silent.listen(64)
    held = []
    try:
        times = []
        for _ in range(3):
            times.append(timed_discover(fx, "unix:path=" + path, "the file's reading"))
            try:
                held.append(silent.accept())
            except OSError:
                pass
        check(any(f"the systemd manager gave no answer within {BUS_DEADLINE_S} s; reading the unit file instead" in l
                  for l in fx.log_lines()), "the log says the manager did not answer")
        check_within_deadline(times, base, "with a silent bus")
    finally:
        silent.close()
    if not shutil.which("dbus-daemon"):
        return
    # A bus that takes every call and delivers no answer (its policy lets no reply through), Hello included.
    conf = os.path.join(fx.root, "mute-bus.conf")
    with open(conf, "w") as f:
        f.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                "<policy context='default'><allow send_destination='*'/><allow own='*'/></policy></busconfig>")
    daemon = subprocess.Popen(["dbus-daemon", f"--config-file={conf}", "--print-address=1", "--nofork"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = daemon.stdout.readline().strip()
    try:
        times = [timed_discover(fx, address, "the file's reading past a mute bus") for _ in range(3)]
        check_within_deadline(times, base, "with a bus that never answers")
    finally:
        daemon.kill()
        daemon.wait()


@scenario
def wipe_guards_by_inode_and_mount(driver):
    fx = Fixture(driver, systemd=True)
    os.makedirs(os.path.dirname(fx.user_unit))
    # Home seen through a bind mount is still home.
    for name in ("Documents",):
        os.makedirs(os.path.join(fx.home, name))
    with open(os.path.join(fx.home, "notes.txt"), "w") as f:
        f.write("mine\n")
    with open(os.path.join(fx.home, "server-port"), "w") as f:
        f.write("8787\n")
    bind = os.path.join(fx.root, "srv", "homebind")
    os.makedirs(bind)
    subprocess.run(["mount", "--bind", fx.home, bind], check=True)
    with open(fx.user_unit, "w") as f:
        f.write(f"[Service]\nExecStart=/usr/bin/node s.js --data-dir {bind}\n")
    reply = fx.run("reset")["reset"]
    eq(reply, {"ok": False, "error": f"拒绝清除数据目录 {q(bind)}：它是根目录、主目录、工作区或状态目录，或包含其中之一"},
       "a bind mount of home is refused")
    for name in ("Documents", "notes.txt", "server-port", ".config"):
        check(os.path.exists(os.path.join(fx.home, name)), f"{name} is still in home")
    subprocess.run(["umount", bind], check=True)

    # A folder mounted inside the data folder, a bind of the same device under a name with a blank, is
    # left, and the answer says so.
    data = os.path.join(fx.root, "srv", "data1")
    precious = os.path.join(fx.root, "srv", "precious")
    os.makedirs(os.path.join(data, "sh ared"))
    os.makedirs(os.path.join(data, "tenants", "t1"))
    os.makedirs(precious)
    with open(os.path.join(precious, "keep.txt"), "w") as f:
        f.write("keep\n")
    for n in ("admin.json", "server-port"):
        with open(os.path.join(data, n), "w") as f:
            f.write("{}")
    subprocess.run(["mount", "--bind", precious, os.path.join(data, "sh ared")], check=True)
    with open(fx.user_unit, "w") as f:
        f.write(f"[Service]\nExecStart=/usr/bin/node s.js --data-dir {data}\n")
    fx.run("reset")
    check(os.path.exists(os.path.join(precious, "keep.txt")), "the mounted folder's files are kept")
    check(not os.path.exists(os.path.join(data, "admin.json")), "the server's own files are wiped")
    check(not os.path.exists(os.path.join(data, "tenants")), "the server's folders are wiped")
    shared = os.path.join(data, "sh ared")
    check(any(f"数据目录中挂载的其他文件系统未清除：{q(shared)}" in l for l in fx.log_lines()),
          "the log names what was left")
    subprocess.run(["umount", shared], check=True)

    # A folder only the started program knows is not wiped at all.
    shell_data = os.path.join(fx.home, "data")
    os.makedirs(shell_data)
    with open(os.path.join(shell_data, "admin.json"), "w") as f:
        f.write("{}")
    with open(fx.user_unit, "w") as f:
        f.write("[Service]\nExecStart=/bin/sh -c 'cd /srv/shcd && exec node s.js --data-dir data'\n")
    reply = fx.run("reset")["reset"]
    why = 'ExecStart= runs "/bin/sh", not the node program itself'
    eq(reply, {"ok": False, "error": f"无法确定服务单元 {q(fx.user_unit)} 的数据目录（{why}），未清除数据"},
       "the reset refuses a folder a shell decides")
    check(os.path.exists(os.path.join(shell_data, "admin.json")), "nothing was wiped")


@scenario
def stand_in_manager_flags(driver):
    """A ":" command from the bus is started unexpanded; the other commands are expanded."""
    if not shutil.which("dbus-daemon"):
        raise Skip("dbus-daemon is not installed")
    fx = Fixture(driver)
    os.makedirs(os.path.dirname(fx.user_unit))
    with open(fx.user_unit, "w") as f:
        f.write("[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/from-the-file\n")
    for flags, want in (([["no-env-expand"]], os.path.join(fx.home, "${D}")), ([[]], "/srv/expanded")):
        daemon, mock, address = sc.mock_manager(
            fx, "loaded", [["/usr/bin/node", "s.js", "--data-dir", "${D}"]], wd="!" + fx.home,
            environment=["D=/srv/expanded"], flags=flags)
        try:
            d = fx.run("discover", env={"DBUS_SESSION_BUS_ADDRESS": address})["def"]
            eq(d["dataDir"], want, f"the data folder with ExecStartEx flags {flags}")
        finally:
            mock.kill(), daemon.kill(), mock.wait(), daemon.wait()


if __name__ == "__main__":
    sys.exit(sc.main(__file__))
