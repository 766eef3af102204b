#!/usr/bin/python3
"""Scenario tests of the agent server manager with real processes.

Each scenario runs in private namespaces (mount, network, pid): loopback only,
ports 8787-8807 to itself, tmpfs over /run/systemd, a scratch folder bound over
/etc/systemd/system, and every process it started is gone when it ends. The
manager runs through svc_driver; systemd and the agent server are the
stand-ins in tests/standins.

usage: scenarios.py --driver PATH --only NAME | --list
"""
import argparse
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.normpath(os.path.join(HERE, "..", "standins"))
SERVER = os.path.join(STANDINS, "agent-server", "server.mjs")
SKIP = 77
# Waits for a hang grow with the stage's slowness (the sanitizer stage sets the factor).
TIME_SCALE = max(1.0, float(os.environ.get("CV_TEST_TIME_SCALE") or 1))

SCENARIOS = {}


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def eq(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}:\n  expected {expected!r}\n  actual   {actual!r}")


def expected_unit(data, port, log, system):
    """The unit text the shell must write, line by line."""
    runtime = f"{data}/runtime"
    lines = [
        "[Unit]",
        "Description=corvane node (agent server)",
        "After=network-online.target",
        "Wants=network-online.target",
    ]
    if not system:
        lines.append("ConditionPathExists=!/etc/systemd/system/corvane.service")
    lines += [
        "StartLimitIntervalSec=300",
        "StartLimitBurst=10",
        "",
        "[Service]",
        "Type=simple",
        f"WorkingDirectory={data}",
        f"ExecStart={runtime}/corvane serve --host 127.0.0.1 --port {port} --data-dir {data}",
        "Restart=always",
        "RestartSec=3",
        "KillSignal=SIGTERM",
        "TimeoutStopSec=15",
        "Environment=NODE_ENV=production",
        f"Environment=PATH={runtime}:/usr/local/bin:/usr/bin:/bin",
        "Environment=CORVANE_SERVICE_MANAGER=systemd",
        "Environment=CORVANE_SERVICE_NAME=corvane",
        "Environment=CORVANE_AUTO_UPDATE=0",
        "Environment=CORVANE_UPDATE_CHANNEL=stable",
        "Environment=CORVANE_UPDATE_PUBKEY=",
    ]
    url_line = "Environment=CORVANE_UPDATE_URL="
    lines += [
        url_line,  # host is ours to choose; checked by pattern below
        "Environment=CORVANE_UPDATE_INSECURE=",
        "EnvironmentFile=-/etc/corvane.env",
        "NoNewPrivileges=true",
        f"StandardOutput=append:{log}",
        f"StandardError=append:{log}",
        "",
        "[Install]",
        "WantedBy=" + ("multi-user.target" if system else "default.target"),
    ]
    return lines


def check_unit_text(text, data, port, log, system):
    check(text.endswith("\n"), "unit text ends with a line break")
    got = text[:-1].split("\n")
    want = expected_unit(data, port, log, system)
    eq(len(got), 31 if system else 32, "unit line count")
    for i, (g, w) in enumerate(zip(got, want)):
        if w == "Environment=CORVANE_UPDATE_URL=":
            check(re.fullmatch(r"Environment=CORVANE_UPDATE_URL=https://[^/\s]+/downloads/corvane/stable\.json", g),
                  f"unit line {i + 1} names the stable manifest: {g!r}")
        else:
            eq(g, w, f"unit line {i + 1}")


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def server_pids():
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            cmd = open(f"/proc/{d}/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue
        if any(c.endswith(b"dist/server/index.js") or c.endswith(b"server.mjs") for c in cmd) and alive(int(d)):
            out.append(int(d))
    return out


def stage_env():
    """What the stage around the tests sets for every program it runs: sanitizer options with their
    report paths, GLib's allocator settings, the tests' time scale. Nothing else of the caller's
    environment reaches the driver."""
    return {k: v for k, v in os.environ.items()
            if k.endswith(("SAN_OPTIONS", "SAN_SYMBOLIZER_PATH")) or k in ("G_SLICE", "G_DEBUG", "CV_TEST_TIME_SCALE")}


def reachable(path):
    """A copy of the file at path that every user may read and run: the tree may lie under a folder
    only its owner can enter (root's home, a mktemp -d folder)."""
    shared = os.path.join(tempfile.gettempdir(), "shared")
    os.makedirs(shared, mode=0o755, exist_ok=True)
    copy = os.path.join(shared, os.path.basename(path))
    if not os.path.exists(copy):
        shutil.copy(path, copy)
        os.chmod(copy, 0o755)
    return copy


def share_standins():
    """Points STANDINS and SERVER at a copy of the stand-ins that every user may read and run."""
    global STANDINS, SERVER
    copy = os.path.join(tempfile.gettempdir(), "shared", "standins")
    shutil.copytree(STANDINS, copy)
    for folder, dirs, files in os.walk(os.path.dirname(copy)):
        os.chmod(folder, 0o755)
        for name in files:
            p = os.path.join(folder, name)
            os.chmod(p, 0o755 if os.stat(p).st_mode & 0o100 else 0o644)
    STANDINS, SERVER = copy, os.path.join(copy, "agent-server", "server.mjs")


def reports_for_other_user(env):
    """(env whose sanitizer reports go to a folder every user may write, a function that moves them to
    where the stage reads them): the stage's report folder is its owner's alone."""
    drop = tempfile.mkdtemp(prefix="svc-reports-")
    os.chmod(drop, 0o1777)
    env, dest = dict(env), {}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        m = re.search(r"log_path=([^:]*)", env.get(name, ""))
        if m:
            base = os.path.basename(m.group(1))
            dest[base] = os.path.dirname(m.group(1))
            env[name] = env[name].replace(m.group(0), f"log_path={drop}/{base}")

    def collect():
        for f in os.listdir(drop):
            for base, folder in dest.items():
                if f.startswith(base):
                    shutil.move(os.path.join(drop, f), os.path.join(folder, f))
                    break
    return env, collect


class Fixture:
    """A hermetic user: home, state directory, sidecar, fake systemctl records."""

    def __init__(self, driver, systemd=False, home_name="home", **env):
        self.driver = driver
        self.root = tempfile.mkdtemp(prefix="svc-")
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, home_name)
        self.state = os.path.join(self.root, "state")
        self.fsc = os.path.join(self.root, "fsc")
        self.res = os.path.join(self.root, "resources")
        self.sidecar = os.path.join(self.res, "sidecar")
        self.ws = os.path.join(self.root, "workspace")
        for d in (self.home, self.state, self.fsc, self.ws, os.path.join(self.sidecar, "dist", "server")):
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(self.sidecar, "node"), "w") as f:
            f.write('#!/bin/sh\nexec /usr/bin/node "$@"\n')
        os.chmod(os.path.join(self.sidecar, "node"), 0o755)
        with open(self.entry, "w") as f:
            f.write(f"import {json.dumps(SERVER)};\n")
        self.set_engine_version("1.0.0")
        self.data = os.path.join(self.home, ".corvane_data")
        self.env = {
            **stage_env(),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "CORVANE_STATE_DIR": self.state,
            "FAKE_SYSTEMCTL_DIR": self.fsc,
            "PATH": ":".join([os.path.join(STANDINS, "fake-id"), os.path.join(STANDINS, "fake-systemctl"),
                              "/usr/local/bin", "/usr/bin", "/bin"]),
            "SVC_TIME_SCALE": "0.15",  # real processes need real time to start
            "LANG": "C.UTF-8",
            # No systemd manager of the machine answers for the scenario's units.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.root, "no-session-bus"),
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.root, "no-system-bus"),
        }
        self.env.update(env)
        os.makedirs("/run/systemd/system", exist_ok=True) if systemd else shutil.rmtree(
            "/run/systemd/system", ignore_errors=True)
        for name in os.listdir("/etc/systemd/system"):
            p = os.path.join("/etc/systemd/system", name)
            shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.unlink(p)

    @property
    def entry(self):
        return os.path.join(self.sidecar, "dist", "server", "index.js")

    @property
    def user_unit(self):
        return os.path.join(self.home, ".config", "systemd", "user", "corvane.service")

    @property
    def runtime(self):
        return os.path.join(self.data, "runtime")

    def set_engine_version(self, v):
        with open(os.path.join(self.sidecar, "package.json"), "w") as f:
            json.dump({"name": "@corvane/core", "version": v, "type": "module"}, f)

    def run(self, *args, env=None, hold=False, as_uid=None, timeout=None):
        e = dict(self.env)
        e.update(env or {})
        cmd = [self.driver, "--resource-dir", self.res, *args]
        collect = None
        if as_uid is not None:
            e, collect = reports_for_other_user(e)
            cmd = ["setpriv", f"--reuid={as_uid}", f"--regid={as_uid}", "--clear-groups", reachable(self.driver),
                   *cmd[1:]]
        if hold:
            cmd.append("--hold")
            p = subprocess.Popen(cmd, env=e, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=sys.stderr,
                                 text=True)
            line = p.stdout.readline()
            check(line, f"driver printed a record for {args}")
            return json.loads(line), p
        try:
            r = subprocess.run(cmd, env=e, stdout=subprocess.PIPE, stderr=sys.stderr, text=True,
                               timeout=timeout or 300 * TIME_SCALE)
        finally:
            if collect:
                collect()
        eq(r.returncode, 0, f"driver exit status for {args}")
        self.last_raw = r.stdout
        return json.loads(r.stdout)

    def calls(self):
        p = os.path.join(self.fsc, "calls.jsonl")
        if not os.path.exists(p):
            return []
        with open(p) as f:
            out = [json.loads(l) for l in f if l.strip()]
        os.unlink(p)
        return out

    def log_lines(self):
        p = os.path.join(self.state, "logs", "desktop.log")
        if not os.path.exists(p):
            return []
        with open(p, encoding="utf-8") as f:
            return [re.sub(r"^\[\d+\] ", "", l.rstrip("\n")) for l in f]

    def read(self, *parts):
        with open(os.path.join(*parts), encoding="utf-8") as f:
            return f.read()

    def api_key(self, *parts):
        return json.loads(self.read(*parts))["apiKey"]

    def assert_no_key_in_logs(self, keys):
        keys = {k for k in keys if k}
        logs = [os.path.join(self.state, "logs", n) for n in
                ("desktop.log", "corvane-server.log", "corvane-server.log.old")]
        logs += [os.path.join(self.data, "node.log"), "/var/log/corvane/node.log"]
        for p in logs:
            if os.path.exists(p):
                text = open(p, encoding="utf-8", errors="replace").read()
                for k in keys:
                    check(k not in text, f"a key appears in {p}")


def q(path):
    return json.dumps(path, ensure_ascii=False)


# A start is only queued; whether it gave up is then asked as often as the wait takes.
START = [["--user", "daemon-reload"], ["--user", "enable", "corvane"], ["--user", "restart", "--no-block", "corvane"]]
STOP = [["--user", "stop", "corvane"], ["--user", "is-active", "corvane"]]
SHOW_GROUP = ["--user", "show", "--property=ControlGroup", "--value", "corvane"]


def without_polls(calls):
    return [c for c in calls if c[-4:-2] not in (["show", "--property=InvocationID"], ["show", "--property=ActiveState"],
                                                 ["show", "--property=Result"])]


@scenario
def child_without_systemd(driver):
    # The stage's settings reach the driver, so its reports land where the stage judges them and GLib
    # hands it plain heap blocks. Where no stage set them, settings of the same kind stand in.
    for k, v in (("G_SLICE", "always-malloc"), ("G_DEBUG", "gc-friendly"), ("UBSAN_OPTIONS", "print_stacktrace=1")):
        os.environ.setdefault(k, v)
    fx = Fixture(driver, systemd=False)
    legacy = os.path.join(fx.state, ".corvane_data")
    os.makedirs(legacy)
    with open(os.path.join(legacy, "legacy-note.txt"), "w") as f:
        f.write("from an older shell")
    os.makedirs(os.path.join(fx.state, "logs"))
    with open(os.path.join(fx.state, "logs", "corvane-server.log"), "w") as f:
        f.write("previous run\n")

    rec, proc = fx.run("ensure", fx.ws, hold=True)
    with open(f"/proc/{proc.pid}/environ") as f:
        seen = dict(v.split("=", 1) for v in f.read().split("\0") if "=" in v)
    for k in ("G_SLICE", "G_DEBUG", "UBSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "CV_TEST_TIME_SCALE"):
        eq(seen.get(k), os.environ.get(k), f"the driver's {k}")
    node = rec["node"]
    eq(node["error"], "systemd is not running; cannot install the node service", "record error")
    eq(node["http"], "http://127.0.0.1:8787", "record URL")
    eq(node["dataDir"], fx.data, "record data dir")
    pid = node["childPid"]
    check(pid and alive(pid), "the child runs")
    eq(node["adminKey"], fx.api_key(fx.data, "admin.json"), "admin key from admin.json")
    eq(node["tenantKey"], fx.api_key(fx.data, "tenants", "desktop", "config.json"), "tenant key")
    check(re.fullmatch(r"[0-9a-f]{64}", node["adminKey"]), "a fresh admin key went to the child")
    health = fx.run("http-get", "8787", "/healthz")
    eq(health["status"], 200, "the child answers")
    eq(fx.read(legacy, "legacy-note.txt"), "from an older shell", "legacy folder kept")
    eq(fx.read(fx.data, "legacy-note.txt"), "from an older shell", "legacy data copied")

    logs = os.path.join(fx.state, "logs")
    eq(fx.read(logs, "corvane-server.log.old"), "previous run\n", "previous log rotated")
    check("listening on 127.0.0.1:8787" in fx.read(logs, "corvane-server.log"), "child output in its log")
    eq(mode(os.path.join(logs, "corvane-server.log")), 0o600, "child log is private")
    eq(fx.calls(), [], "no systemctl without systemd")
    eq(fx.log_lines(), [
        f"migrating desktop data {q(legacy)} -> {q(fx.data)}",
        "no node service installed — installing one from the bundled sidecar",
        "service install failed: systemd is not running; cannot install the node service",
        "no node service available — falling back to a shell-managed server child",
        f"local node ready (shell child): http://127.0.0.1:8787 data_dir={q(fx.data)} "
        f"log={q(os.path.join(logs, 'corvane-server.log'))}",
    ], "desktop.log")

    proc.stdin.close()
    eq(proc.wait(timeout=30 * TIME_SCALE), 0, "driver exit")
    check(not alive(pid), "the child is gone once the shell exits")

    # A second start: nothing migrated again, the log rotates once more.
    before = len(fx.log_lines())
    node2 = fx.run("ensure", fx.ws)["node"]
    check(node2["childPid"], "second start has a child")
    check(not any(l.startswith("migrating") for l in fx.log_lines()[before:]), "legacy copied only once")
    check("listening" in fx.read(logs, "corvane-server.log.old"), "first child's log is now the old one")
    fx.assert_no_key_in_logs([node["adminKey"], node["tenantKey"], node2["adminKey"]])


@scenario
def child_fallback_failures(driver):
    cases = [
        # (systemd dir, driver env, expected error, expect child, failure reason in the log or None)
        (True, {"FAKE_SYSTEMCTL_FAIL": "show-environment"},
         "systemd user session is unavailable; cannot install the node service", True, None),
        (True, {"FAKE_SYSTEMCTL_FAIL": "restart"},
         'systemctl ["restart", "--no-block", "corvane"] exited with exit status: 1', True, None),
        (False, {"STANDIN_NEVER_HEALTHY": "1"},
         "systemd is not running; cannot install the node service", False,
         "managed server did not become healthy"),
        (False, {"CORVANE_NODE_BIN": "/nonexistent/node", "CORVANE_SERVER_ENTRY": "/nonexistent/index.js"},
         "systemd is not running; cannot install the node service", False,
         'spawn "/nonexistent/node": No such file or directory (os error 2)'),
    ]
    for systemd, env, error, child, reason in cases:
        fx = Fixture(driver, systemd=systemd)
        out = fx.run("ensure", fx.ws, env=env)
        node = out["node"]
        eq(node["error"], error, f"error with {env}")
        eq(bool(node["childPid"]), child, f"child with {env}")
        lines = fx.log_lines()
        check(f"service install failed: {error}" in lines, f"install failure logged with {env}")
        if reason:
            log = os.path.join(fx.state, "logs", "corvane-server.log")
            check(f"managed server failed to start: {reason} (see {q(log)})" in lines, f"reason logged: {lines}")
            eq(node["http"], "http://127.0.0.1:8787", "failed child record URL")
        if reason == "managed server did not become healthy":
            eq(out["pauses"].get("1000"), 30, "an unhealthy child costs 30 one-second waits")
            eq(server_pids(), [], "a child that never became healthy is not left running")
        if child:
            check(not alive(node["childPid"]), "driver reaped its child at exit")
            eq(mode(fx.data), 0o700, f"the shell made the missing data directory private with {env}")
        fx.assert_no_key_in_logs([node["adminKey"], node["tenantKey"]])

    # No "logs" folder can be made: the child still starts, its output goes nowhere.
    fx = Fixture(driver, systemd=False)
    with open(os.path.join(fx.state, "logs"), "w") as f:
        f.write("a file where the folder should be")
    node = fx.run("ensure", fx.ws)["node"]
    check(node["childPid"], "child without a log folder")
    eq(node["adminKey"], fx.api_key(fx.data, "admin.json"), "keys of the child without a log folder")


def install_user_unit(fx):
    node = fx.run("ensure", fx.ws, env={"FAKE_SYSTEMCTL_WAIT": "1"})["node"]
    eq(node["error"], None, "install error")
    eq(node["childPid"], None, "a unit needs no child")
    return node


@scenario
def user_unit_install_and_refresh(driver):
    fx = Fixture(driver, systemd=True)
    node = install_user_unit(fx)
    eq(without_polls(fx.calls()), [["--user", "show-environment"], *START], "systemctl calls of an install")
    text = fx.read(fx.user_unit)
    log = os.path.join(fx.data, "node.log")
    check_unit_text(text, fx.data, 8787, log, system=False)
    verify_unit(fx.user_unit)
    eq(node["http"], "http://127.0.0.1:8787", "record URL")
    eq(node["adminKey"], fx.api_key(fx.data, "admin.json"), "admin key")
    seed = fx.read(fx.runtime, "tenant.key")
    check(re.fullmatch(r"[0-9a-f]{64}", seed), "seed tenant key form")
    eq(node["tenantKey"], seed, "tenant key is the seed the unit got")
    eq(fx.read(fx.runtime, "corvane").count("\n"), 10, "launcher lines")
    eq(len(open(os.path.join(fx.runtime, "corvane"), "rb").read()), 344, "launcher size")
    for path, m in ((fx.data, 0o700), (fx.runtime, 0o700), (os.path.join(fx.runtime, "desktop.env"), 0o600),
                    (os.path.join(fx.runtime, "tenant.key"), 0o600), (os.path.join(fx.runtime, "corvane"), 0o755)):
        eq(mode(path), m, f"mode of {path}")
    check(f"local node ready: http://127.0.0.1:8787 service=SystemdUser data_dir={q(fx.data)} log={q(log)}"
          in fx.log_lines(), "ready line")

    # Nothing changed: nothing is stopped, copied or rewritten.
    stamp = fx.read(fx.runtime, ".desktop-stamp")
    fx.run("ensure", fx.ws)
    eq(fx.calls(), [], "no systemctl calls when nothing changed")
    eq(fx.read(fx.runtime, ".desktop-stamp"), stamp, "stamp unchanged")

    # The shell was updated: the entry script changed.
    st = os.stat(fx.entry)
    os.utime(fx.entry, ns=(st.st_atime_ns, st.st_mtime_ns + 5_000_000_000))
    n = len(fx.log_lines())
    fx.run("ensure", fx.ws, env={"FAKE_SYSTEMCTL_WAIT": "1"})
    eq(without_polls(fx.calls()), [*STOP, *START], "refresh after the sidecar changed")
    check(fx.read(fx.runtime, ".desktop-stamp") != stamp, "stamp rewritten")
    check(not any("older than the bundled" in l for l in fx.log_lines()[n:]), "no engine line for a stamp change")
    eq(fx.read(fx.runtime, "tenant.key"), seed, "seed key survives a refresh")

    # The bundled engine is newer than the running one.
    fx.set_engine_version("1.1.0")
    n = len(fx.log_lines())
    fx.run("ensure", fx.ws, env={"FAKE_SYSTEMCTL_WAIT": "1"})
    eq(without_polls(fx.calls()), [*STOP, *START], "refresh for an older engine")
    check("node engine v1.0.0 is older than the bundled v1.1.0 — reinstalling the runtime" in fx.log_lines()[n:],
          "engine line")
    eq(json.loads(fx.read(fx.runtime, "package.json"))["version"], "1.1.0", "runtime copy updated")
    fx.run("ensure", fx.ws)
    eq(fx.calls(), [], "settled again")
    fx.assert_no_key_in_logs([node["adminKey"], seed])


def verify_unit(path):
    if shutil.which("systemd-analyze"):
        r = subprocess.run(["systemd-analyze", "verify", path], capture_output=True, text=True)
        eq((r.returncode, r.stderr.strip()), (0, ""), f"systemd-analyze verify {path}")


@scenario
def home_with_blank(driver):
    # systemd would cut an unquoted path at the blank; the unit must still run and read back as ours.
    fx = Fixture(driver, systemd=True, home_name="my home")
    node = install_user_unit(fx)
    eq(node["http"], "http://127.0.0.1:8787", "record URL")
    text = fx.read(fx.user_unit)
    check(f'\nExecStart="{fx.runtime}/corvane" serve --host 127.0.0.1 --port 8787 --data-dir "{fx.data}"\n' in text,
          "quoted ExecStart")
    verify_unit(fx.user_unit)
    fx.calls()
    fx.run("ensure", fx.ws)
    eq(fx.calls(), [], "the unit reads back as the shell's own: nothing to refresh")


@scenario
def user_unit_slow_start(driver):
    # The unit does not answer yet when probed right after the install: it is started once more.
    # The first server stays silent however late the probe comes; the wait for the second is the
    # shell's own, grown with the tests' time scale.
    fx = Fixture(driver, systemd=True, SVC_TIME_SCALE=str(TIME_SCALE))
    node = fx.run("ensure", fx.ws, env={"STANDIN_SILENT_ONCE": os.path.join(fx.root, "silent-once")})["node"]
    eq(node["http"], "http://127.0.0.1:8787", "record URL")
    eq(without_polls(fx.calls()), [["--user", "show-environment"], *START, *START], "second start of a silent unit")
    check("node service is installed but not running — starting it" in fx.log_lines(), "silent unit line")


@scenario
def unhealthy_unit_moves_port(driver):
    fx = Fixture(driver, systemd=True)
    out = fx.run("ensure", fx.ws, env={"FAKE_SYSTEMCTL_WAIT": "1", "STANDIN_UNHEALTHY_PORTS": "8787"})
    node = out["node"]
    eq(node["http"], "http://127.0.0.1:8788", "moved to the next free port")
    eq(node["childPid"], None, "still a unit")
    check(out["pauses"]["1000"] >= 30, "30 probes on the old port first")
    lines = fx.log_lines()
    check("node service unhealthy on port 8787 — retrying on port 8788" in lines, "move line")
    eq(without_polls(fx.calls()), [["--user", "show-environment"], *START, *START, *STOP, *START], "calls of the move")
    check_unit_text(fx.read(fx.user_unit), fx.data, 8788, os.path.join(fx.data, "node.log"), system=False)


@scenario
def reset_with_unit(driver):
    fx = Fixture(driver, systemd=True)
    node = install_user_unit(fx)
    fx.calls()
    seed = fx.read(fx.runtime, "tenant.key")
    outside = os.path.join(fx.root, "elsewhere")
    os.makedirs(outside)
    with open(os.path.join(outside, "keep.txt"), "w") as f:
        f.write("keep")
    os.symlink(outside, os.path.join(fx.data, "link"))
    os.makedirs(os.path.join(fx.data, "sessions", "a"))
    with open(os.path.join(fx.data, "sessions", "a", "s.json"), "w") as f:
        f.write("{}")
    entries = len([e for e in os.listdir(fx.data) if e != "runtime"])

    out = fx.run("reset", env={"FAKE_SYSTEMCTL_WAIT": "1"})
    raw = re.search(r'"value":(\{[^}]*\})', fx.last_raw).group(1)
    eq(list(json.loads(raw, object_pairs_hook=lambda kv: [k for k, _ in kv])), ["http", "adminKey", "tenantKey"],
       "key order of the answer")
    reply = out["reset"]
    check(reply["ok"], f"reset answered {reply}")
    value = reply["value"]
    eq(value["http"], "http://127.0.0.1:8787", "URL after reset")
    check(value["adminKey"] and value["adminKey"] != node["adminKey"], "a new admin key")
    eq(value["adminKey"], fx.api_key(fx.data, "admin.json"), "admin key from the new admin.json")
    eq(value["tenantKey"], seed, "tenant key is the kept seed")
    eq(out["onReset"], [{"http": value["http"], "adminKey": "", "tenantKey": ""}, value],
       "the window layer took the keys from the pages at the stop and heard the new values before the answer")
    eq(fx.read(fx.runtime, "tenant.key"), seed, "tenant.key kept")
    check(os.path.exists(os.path.join(fx.runtime, "corvane")), "runtime kept")
    check(not os.path.lexists(os.path.join(fx.data, "link")), "the link is removed")
    eq(fx.read(outside, "keep.txt"), "keep", "the link's target is untouched")
    check(not os.path.exists(os.path.join(fx.data, "sessions")), "folders are removed")
    check(f"debug reset: removed {entries} entries from {q(fx.data)}" in fx.log_lines(), "reset line")
    ready = [l for l in fx.log_lines() if l.startswith("local node ready: ")]
    check(ready and all("/proc/self/fd" not in l for l in ready), f"the ready lines name the folder: {ready}")
    check(f"data_dir={q(fx.data)} " in ready[-1], f"the ready line after the reset names {fx.data}: {ready[-1]}")
    eq(without_polls(fx.calls()), [SHOW_GROUP, *STOP, *START],
       "the folder proved, the unit stopped, then started again")
    eq(out["pauses"].get("300"), 1, "one pause after the stop")
    fx.assert_no_key_in_logs([node["adminKey"], value["adminKey"], seed])

    # A mount inside the folder is left; the server comes back, the pages get its keys, and the answer is
    # the wipe's error all the same.
    mounted = os.path.join(fx.data, "mounted dir")
    os.makedirs(mounted)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", mounted], check=True)
    try:
        with open(os.path.join(mounted, "keep.txt"), "w") as f:
            f.write("keep")
        out = fx.run("reset", env={"FAKE_SYSTEMCTL_WAIT": "1"})
        eq(out["reset"], {"ok": False, "error": f"数据目录中挂载的其他文件系统未清除：{q(mounted)}"},
           "what the wipe left is the answer")
        check(out["onReset"][-1]["adminKey"] == fx.api_key(fx.data, "admin.json"), "the pages hold the new keys")
        eq(fx.read(mounted, "keep.txt"), "keep", "the mount's files are kept")
    finally:
        subprocess.run(["umount", mounted], check=True)

    # A unit whose stop fails is not wiped, and the answer says why.
    fx.calls()
    before = sorted(os.listdir(fx.data))
    out = fx.run("reset", env={"FAKE_SYSTEMCTL_WAIT": "1", "FAKE_SYSTEMCTL_FAIL": "stop"})
    why = 'systemctl ["stop", "corvane"] exited with exit status: 1'
    eq(out["reset"], {"ok": False, "error": f"服务单元 {q(fx.user_unit)} 未能停止（{why}），未清除数据"},
       "a failed stop is the answer")
    eq(sorted(os.listdir(fx.data)), before, "nothing was wiped")


@scenario
def reset_with_child(driver):
    fx = Fixture(driver, systemd=False)
    out = fx.run("ensure-reset", fx.ws)
    first = out["node"]["childPid"]
    check(first, "a child before the reset")
    reply = out["reset"]
    check(reply["ok"], f"reset answered {reply}")
    check(out["childAfter"] and out["childAfter"] != first, "a new child in the slot")
    check(not alive(first), "the old child was killed and reaped")
    eq(reply["value"]["adminKey"], fx.api_key(fx.data, "admin.json"), "new admin key")

    # A data directory that holds the workspace is never wiped, and nothing is stopped.
    inner_ws = os.path.join(fx.data, "projects")
    os.makedirs(inner_ws, exist_ok=True)
    with open(os.path.join(fx.state, "desktop.json"), "w") as f:
        json.dump({"workspace": inner_ws, "keep_awake": False}, f)
    out = fx.run("ensure-reset", fx.ws)
    first = out["node"]["childPid"]
    reply = out["reset"]
    check(not reply["ok"], "a refused wipe answers an error")
    check(reply["error"].startswith(f"拒绝清除数据目录 {q(fx.data)}："), f"refusal text {reply['error']}")
    eq(out["childAfter"], first, "the running child stays")
    check(os.path.exists(os.path.join(fx.data, "admin.json")), "nothing deleted")
    check(f"debug reset failed: {reply['error']}" in fx.log_lines(), "refusal logged")


@scenario
def workspace_change(driver):
    fx = Fixture(driver, systemd=True)
    node = install_user_unit(fx)
    fx.calls()
    new_ws = os.path.join(fx.root, "it's here")
    out = fx.run("set-workspace", new_ws, env={"FAKE_SYSTEMCTL_WAIT": "1"})
    env_text = fx.read(fx.runtime, "desktop.env")
    eq(env_text.split("\n")[0], "WORKSPACE='" + new_ws.replace("'", "'\\''") + "'", "quoted workspace line")
    eq(fx.calls(), [["--user", "restart", "corvane"]], "only a restart")
    check(out["pauses"].get("1000", 0) <= 10, "at most 10 probes")
    info = fx.run("http-get", "8787", "/api/v1/node/info", fx.api_key(fx.data, "admin.json"))
    eq(info["status"], 200, "node info")
    eq(json.loads(info["body"])["data"]["workspace"], new_ws, "the restarted server got the new workspace")

    # A unit written by another installer keeps its workspace.
    with open(fx.user_unit, "w") as f:
        f.write(f"[Service]\nExecStart=/usr/bin/node /opt/corvane/index.js serve --data-dir {fx.data}\n")
    n = len(fx.log_lines())
    fx.run("set-workspace", os.path.join(fx.root, "other"))
    eq(fx.log_lines()[n:], ["node service is managed outside the desktop app; workspace unchanged"], "foreign unit")
    eq(fx.calls(), [], "nothing restarted")
    eq(fx.read(fx.runtime, "desktop.env"), env_text, "desktop.env untouched")

    # No unit at all: nothing happens.
    os.unlink(fx.user_unit)
    n = len(fx.log_lines())
    fx.run("set-workspace", os.path.join(fx.root, "third"))
    eq((fx.log_lines()[n:], fx.calls()), ([], []), "no unit, no change")
    fx.assert_no_key_in_logs([node["adminKey"], node["tenantKey"]])


@scenario
def system_unit_as_root(driver):
    for d in ("/var/lib", "/var/log"):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", d], check=True)
    fx = Fixture(driver, systemd=True, FAKE_ID_UID="0")
    node = fx.run("ensure", fx.ws, env={"FAKE_SYSTEMCTL_WAIT": "1"})["node"]
    eq(node["dataDir"], "/var/lib/corvane", "system data dir")
    eq(node["error"], None, "install error")
    eq(without_polls(fx.calls()), [s[1:] for s in START], "system systemctl calls carry no --user")
    check_unit_text(fx.read("/etc/systemd/system/corvane.service"), "/var/lib/corvane", 8787,
                    "/var/log/corvane/node.log", system=True)
    verify_unit("/etc/systemd/system/corvane.service")
    check("listening" in fx.read("/var/log/corvane/node.log"), "the unit logs to the system log")

    # A user unit beside the system unit is removed once.
    os.makedirs(os.path.dirname(fx.user_unit), exist_ok=True)
    with open(fx.user_unit, "w") as f:
        f.write("[Service]\nExecStart=/bin/true\n")
    fx.run("ensure", fx.ws)
    eq(fx.calls(), [["--user", "disable", "--now", "corvane"], ["--user", "daemon-reload"]], "prune calls")
    check(not os.path.exists(fx.user_unit), "duplicate removed")
    eq([l for l in fx.log_lines() if l.startswith("removing duplicate")],
       [f"removing duplicate user service {q(fx.user_unit)}"], "prune logged once")


# Another user's server on the given ports: answers every GET as healthy, notes any key it is sent
# in SEEN and every request in SEEN.all.
#   foreign.py SEEN PORT...
FOREIGN = r"""
import http.server, sys, threading
seen = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(seen + ".all", "a") as f:
            f.write(self.path + "\n")
        if self.headers.get("Authorization"):
            with open(seen, "a") as f:
                f.write(self.path + " " + self.headers["Authorization"] + "\n")
        body = b'{"status":"ok"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
servers = [http.server.ThreadingHTTPServer(("127.0.0.1", int(p)), H) for p in sys.argv[2:]]
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
print("ready", flush=True)
servers[0].serve_forever()
"""

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def start_foreign(fx, ports, name="foreign", text=FOREIGN, first="ready"):
    """(the foreign server running as nobody, the file where it notes keys), once it printed `first`."""
    seen = os.path.join(fx.root, f"{name}-seen.txt")
    for p in (seen, seen + ".all"):
        open(p, "w").close()
        os.chmod(p, 0o666)
    script = os.path.join(fx.root, f"{name}.py")
    with open(script, "w") as f:
        f.write(text)
    foreign = subprocess.Popen([*NOBODY, "/usr/bin/python3", script, seen, *map(str, ports)],
                               stdout=subprocess.PIPE, text=True)
    eq(foreign.stdout.readline().strip(), first, f"{name} listeners up")
    return foreign, seen


@scenario
def foreign_listener_gets_no_key(driver):
    fx = Fixture(driver, systemd=False)
    os.makedirs(fx.data, mode=0o700)
    secret = "a" * 64
    with open(os.path.join(fx.data, "admin.json"), "w") as f:
        json.dump({"apiKey": secret}, f)
    with open(os.path.join(fx.data, "server-port"), "w") as f:
        f.write("8787\n")
    foreign, seen = start_foreign(fx, [8787])
    try:
        node = fx.run("ensure", fx.ws)["node"]
    finally:
        foreign.kill()
        foreign.wait()
    eq(node["http"], "http://127.0.0.1:8788", "the child took the next port; the foreign one never counted")
    check(node["childPid"], "child healthy")
    eq(fx.read(seen), "", "no key was sent to the foreign listener")
    eq(fx.read(seen + ".all"), "", "no request at all went to the foreign listener")


@scenario
def keyless_admin_file_gets_no_env_key(driver):
    # A unit's server runs as another user who owns "admin.json", which holds no key: that listener
    # is trusted through the file only, so it gets the file's key or none, never ADMIN_API_KEY.
    fx = Fixture(driver, systemd=True)
    os.makedirs(fx.data, mode=0o700)
    admin = os.path.join(fx.data, "admin.json")
    with open(admin, "w") as f:
        json.dump({"note": "no key yet"}, f)
    os.chown(admin, 65534, 65534)
    os.makedirs(os.path.dirname(fx.user_unit))
    with open(fx.user_unit, "w") as f:
        f.write(f"[Service]\nExecStart=/usr/bin/node /opt/agent/server.js serve --port 8787 --data-dir {fx.data}\n")
    foreign, seen = start_foreign(fx, [8787])
    try:
        node = fx.run("ensure", fx.ws, env={"ADMIN_API_KEY": "e" * 64})["node"]
    finally:
        foreign.kill()
        foreign.wait()
    eq((node["http"], node["childPid"]), ("http://127.0.0.1:8787", None), "the unit's listener is used")
    eq(node["adminKey"], "", "the environment's key does not go to a listener trusted through admin.json")
    eq(fx.read(seen), "", "no key was sent to it")
    eq(fx.calls(), [], "nothing restarted")




@scenario
def system_unit_service_account(driver):
    # A system unit written by another installer whose server runs as a service account.
    fx = Fixture(driver, systemd=True, FAKE_ID_UID="0")
    data = os.path.join(fx.root, "srv-data")
    os.makedirs(data, mode=0o700)
    os.chown(data, 65534, 65534)
    with open("/etc/systemd/system/corvane.service", "w") as f:
        f.write("[Service]\nUser=nobody\n"
                f"WorkingDirectory={data}\n"
                f"ExecStart=/usr/bin/{' '.join(NOBODY)} /usr/bin/node {SERVER} serve --host 127.0.0.1 "
                f"--port 8787 --data-dir {data}\n")
    subprocess.run(["systemctl", "start", "corvane"], env={**fx.env, "FAKE_SYSTEMCTL_WAIT": "1"}, check=True)
    end = time.monotonic() + 5 * TIME_SCALE
    while not os.path.exists(os.path.join(data, "admin.json")) and time.monotonic() < end:
        time.sleep(0.05)
    eq(os.stat(os.path.join(data, "admin.json")).st_uid, 65534, "the server wrote its key as the service account")
    fx.calls()
    out = fx.run("ensure", fx.ws)
    node = out["node"]
    eq((node["http"], node["childPid"], node["error"]), ("http://127.0.0.1:8787", None, None),
       "the healthy unit is used as it is")
    eq(node["adminKey"], fx.api_key(data, "admin.json"), "admin key of the unit's server")
    eq(fx.calls(), [], "nothing restarted or started")
    eq(out["pauses"].get("1000"), None, "no waiting")
    check(f"local node ready: http://127.0.0.1:8787 service=SystemdSystem data_dir={q(data)} "
          f"log={q('/var/log/corvane/node.log')}" in fx.log_lines(), "ready line")


@scenario
def foreign_ports_get_no_key(driver):
    # Every port of the search is held by another user and an old "admin.json" is left.
    fx = Fixture(driver, systemd=False)
    os.makedirs(fx.data, mode=0o700)
    secret = "b" * 64
    with open(os.path.join(fx.data, "admin.json"), "w") as f:
        json.dump({"apiKey": secret}, f)
    os.makedirs(os.path.join(fx.data, "tenants", "desktop"))
    with open(os.path.join(fx.data, "tenants", "desktop", "config.json"), "w") as f:
        json.dump({"apiKey": "c" * 64}, f)
    foreign, seen = start_foreign(fx, range(8787, 8808))
    try:
        node = fx.run("ensure", fx.ws)["node"]
    finally:
        foreign.kill()
        foreign.wait()
    eq(node["error"], "systemd is not running; cannot install the node service", "record error")
    eq(node["childPid"], None, "no child")
    eq((node["http"], node["adminKey"], node["tenantKey"]), ("http://127.0.0.1:8787", "", ""),
       "the URL without keys")
    lines = fx.log_lines()
    check("no free port in 8787..=8807" in lines, "port search logged")
    check("keys withheld from the pages: the listener on 127.0.0.1:8787 belongs to uid 65534" in lines,
          f"the log says why: {lines}")
    eq(fx.read(seen), "", "no key was sent to the foreign listeners")


@scenario
def system_unit_ordinary_user(driver):
    # The usual system install: the server runs as a service account with a private data folder,
    # and the shell runs as an ordinary user who can read none of it.
    fx = Fixture(driver, systemd=True, FAKE_ID_UID="1000")
    os.chmod("/etc/systemd/system", 0o755)
    data = os.path.join(fx.root, "srv-data")
    os.makedirs(data, mode=0o700)
    os.chown(data, 65534, 65534)
    with open("/etc/systemd/system/corvane.service", "w") as f:
        f.write("[Service]\nUser=nobody\n"
                f"WorkingDirectory={data}\n"
                f"ExecStart=/usr/bin/{' '.join(NOBODY)} /usr/bin/node {SERVER} serve --host 127.0.0.1 "
                f"--port 8787 --data-dir {data}\n")
    subprocess.run(["systemctl", "start", "corvane"], env={**fx.env, "FAKE_SYSTEMCTL_WAIT": "1"}, check=True)
    fx.calls()
    first = server_pids()
    eq(len(first), 1, "one server runs")
    for d in (fx.home, fx.state, fx.ws):
        os.chown(d, 1000, 1000)
    os.chmod(fx.fsc, 0o777)
    out = fx.run("ensure", fx.ws, as_uid=1000)
    node = out["node"]
    eq((node["http"], node["childPid"], node["error"]), ("http://127.0.0.1:8787", None, None),
       "the running unit is used as it is")
    eq((node["adminKey"], node["tenantKey"]), ("", ""), "no key: the shell may read none")
    calls = fx.calls()
    check(calls and all(c[0] == "show" for c in calls), f"only the main process asked, nothing restarted: {calls}")
    eq(server_pids(), first, "no second server")
    eq(out["pauses"].get("1000"), None, "no waiting for probes")


@scenario
def system_unit_trusted_through_control_group(driver):
    # The shell runs as an ordinary user and reads nothing of the server's; the listener of the
    # system unit is trusted because a process of its user runs in the unit's control group, whatever
    # the main process is. A main PID now held by another user's listener earns that listener nothing.
    need_cgroup()
    fx = Fixture(driver, systemd=True, FAKE_ID_UID="1000")
    os.chmod("/etc/systemd/system", 0o755)
    data = os.path.join(fx.root, "srv-data")
    os.makedirs(data, mode=0o700)
    os.chown(data, 65534, 65534)
    for d in (fx.home, fx.state, fx.ws):
        os.chown(d, 1000, 1000)
    os.chmod(fx.fsc, 0o777)
    serve = f"{' '.join(NOBODY)} /usr/bin/node {SERVER} serve --host 127.0.0.1 --port 8787 --data-dir {data}"
    unit = "/etc/systemd/system/corvane.service"
    systemctl = lambda *a: subprocess.run(["systemctl", *a], env={**fx.env, "FAKE_SYSTEMCTL_WAIT": "1"}, check=True)
    main_pid = lambda: int(subprocess.run(["systemctl", "show", "--property=MainPID", "--value", "corvane"],
                                          env=fx.env, capture_output=True, text=True).stdout)
    cases = [
        # (what runs, ExecStart=, main process afterwards: "gone" or "root")
        ("the main process forks the server and ends", f'/bin/sh -c "{serve} & exit 0"', "gone"),
        ("a root main process runs the server as another user", f'/bin/sh -c "{serve} & wait"', "root"),
    ]
    for what, exec_start, main in cases:
        with open(unit, "w") as f:
            f.write(f"[Service]\nExecStart={exec_start} --port 8787\n")
        systemctl("start", "corvane")
        wait_until(lambda: len(server_pids()) == 1 and fx.run("http-get", "8787", "/healthz")["status"] == 200,
                   f"{what}: the unit's server answers")
        first = server_pids()
        if main == "gone":
            wait_until(lambda: main_pid() == 0, f"{what}: MainPID 0")
        else:
            eq(os.stat(f"/proc/{main_pid()}").st_uid, 0, f"{what}: the main process is root's")
        fx.calls()
        eq(fx.run("listener-trust", "8787", "system", as_uid=1000)["trust"], "own", f"{what}: trust")
        out = fx.run("ensure", fx.ws, as_uid=1000)
        node = out["node"]
        eq((node["http"], node["childPid"], node["error"]), ("http://127.0.0.1:8787", None, None),
           f"{what}: the running unit is used as it is")
        eq(server_pids(), first, f"{what}: no second server")
        eq(out["pauses"].get("1000"), None, f"{what}: no waiting for probes")
        check(all(c[0] == "show" for c in fx.calls()), f"{what}: nothing restarted")
        systemctl("stop", "corvane")
        wait_until(lambda: not server_pids(), f"{what}: the unit stopped")

    # The unit's main process ended; its PID is now another user's listener on the unit's port.
    with open(unit, "w") as f:
        f.write("[Service]\nExecStart=/bin/sleep 600\n")
    systemctl("start", "corvane")
    foreign, seen = start_foreign(fx, [8787])
    try:
        with open(os.path.join(fx.fsc, "system.pid"), "w") as f:
            f.write(str(foreign.pid))
        eq(main_pid(), foreign.pid, "the main PID names the other user's listener")
        fx.calls()  # the record is root's so far; the shell's user starts its own
        eq(fx.run("listener-trust", "8787", "system", as_uid=1000)["trust"], "none", "a reused main PID")
        eq(fx.run("probe", data, as_uid=1000)["port"], None, "the other user's listener is not ours")
    finally:
        foreign.kill()
        foreign.wait()
    eq((fx.read(seen), fx.read(seen + ".all")), ("", ""), "no request went to the other user's listener")


# Another user's listener that takes its port the moment it is free, and notes like FOREIGN.
#   taker.py SEEN PORT
TAKER = FOREIGN.replace(
    'servers = [http.server.ThreadingHTTPServer(("127.0.0.1", int(p)), H) for p in sys.argv[2:]]',
    """import time
print("waiting", flush=True)
while True:
    try:
        servers = [http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), H)]
        break
    except OSError:
        time.sleep(0.002)""")


class Serving:
    """svc_driver serve: the shell's child watch and reset on one server slot, driven line by line."""

    def __init__(self, fx):
        self.fx = fx
        self.start, self.proc = self._spawn()

    def _spawn(self):
        cmd = [self.fx.driver, "--resource-dir", self.fx.res, "serve", self.fx.ws]
        proc = subprocess.Popen(cmd, env=self.fx.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=sys.stderr, text=True)
        line = proc.stdout.readline()
        check(line, "serve printed its start")
        return json.loads(line), proc

    def ask(self, what):
        self.proc.stdin.write(what + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        check(line, f"serve answered {what}")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def served_by(fx, http, admin):
    """The server on that address is the one in the data folder and takes that admin key."""
    port = http.rsplit(":", 1)[1]
    eq(http, f"http://127.0.0.1:{fx.read(fx.data, 'server-port').strip()}", "the address of the server that runs")
    eq(admin, fx.api_key(fx.data, "admin.json"), "the admin key of the server that runs")
    eq(fx.run("http-get", port, "/api/v1/fleet/status", admin)["status"], 200, "the server takes the key")


@scenario
def reset_keys_leave_pages(driver):
    # Another user holds 8788-8807 and takes 8787 the moment the reset frees it: no server of ours can
    # start, and the pages lose the keys as soon as the server is stopped, and get none back.
    fx = Fixture(driver, systemd=False)
    serving = Serving(fx)
    try:
        node = serving.start["node"]
        eq(node["http"], "http://127.0.0.1:8787", "the child before the reset")
        foreign, seen = start_foreign(fx, range(8788, 8808))
        # It waits for 8787.
        taker, taker_seen = start_foreign(fx, [8787], name="taker", text=TAKER, first="waiting")
        try:
            rec = serving.ask("reset")
            eq(taker.stdout.readline().strip(), "ready", "the other user's listener took 8787")
        finally:
            for p in (foreign, taker):
                p.kill()
                p.wait()
        # Whether the reset's search or the other listener comes first, no server of ours starts.
        check(rec["reset"] in ({"ok": False, "error": "no free port in 8787..=8807 (all in use)"},
                               {"ok": False, "error": "managed server ended while starting: exit status: 4"}),
              f"reset answer: {rec['reset']}")
        eq(rec["child"], None, "no child")
        eq(rec["pages"], [{"from": "reset", "http": "http://127.0.0.1:8787", "adminKey": "", "tenantKey": ""}] * 2,
           "the pages: no keys once the server was stopped, none after the failed reset")
        check("keys withheld from the pages: the listener on 127.0.0.1:8787 belongs to uid 65534" in fx.log_lines(),
              "the log says why")
        for p in (seen, taker_seen):
            eq(fx.read(p), "", f"no key reached the other user's listeners ({p})")
    finally:
        serving.close()

    # The reset's own child dies while it is probed: the reset answers at once with why.
    fx = Fixture(driver, systemd=False)
    serving = Serving(fx)
    try:
        first = serving.start["node"]
        with open(os.path.join(fx.sidecar, "node"), "w") as f:
            f.write("#!/bin/sh\nexit 3\n")
        before = serving.ask("state")
        rec = serving.ask("reset")
        eq(rec["reset"], {"ok": False, "error": "managed server ended while starting: exit status: 3"}, "answer")
        eq(rec["child"], None, "no child")
        eq(rec["pages"][len(before["pages"]):],
           [{"from": "reset", "http": first["http"], "adminKey": "", "tenantKey": ""}] * 2, "the pages hold no key")
        check(not alive(first["childPid"]), "the old child was stopped")
        eq(server_pids(), [], "no server runs")
    finally:
        serving.close()
    eq(sum(1 for l in fx.log_lines() if l.startswith("managed server failed to start: managed server ended")), 1,
       "the reset's wait ended with its child")


# A listener of our own user whose answers are cut short: headers announcing 30 bytes, then one body
# byte a second ("drip") or 5 bytes and the close ("short"). With a file named, it binds only once that
# file exists (and the port is free).
#   cut.py MODE PORT [FILE]
CUT = r"""
import os, socket, sys, threading, time
mode, port = sys.argv[1], int(sys.argv[2])
if len(sys.argv) > 3:
    print("waiting", flush=True)
    while not os.path.exists(sys.argv[3]):
        time.sleep(0.002)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
while True:
    try:
        s.bind(("127.0.0.1", port))
        break
    except OSError:
        time.sleep(0.002)
s.listen(64)
print("ready", flush=True)
def serve(c):
    try:
        c.settimeout(5)
        req = b""
        while b"\r\n\r\n" not in req:
            got = c.recv(4096)
            if not got:
                return
            req += got
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 30\r\nContent-Type: application/json\r\n\r\n")
        if mode == "short":
            c.sendall(b'{"ok"')
            return
        for b in b'{"status":"ok","pad":"xxxxxx"}':
            time.sleep(1)
            c.sendall(bytes([b]))
    except OSError:
        pass
    finally:
        c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


def start_cut(fx, mode, port, after=None):
    script = os.path.join(fx.root, "cut.py")
    with open(script, "w") as f:
        f.write(CUT)
    p = subprocess.Popen(["/usr/bin/python3", script, mode, str(port), *([after] if after else [])],
                         stdout=subprocess.PIPE, text=True)
    eq(p.stdout.readline().strip(), "waiting" if after else "ready", f"the {mode} listener on {port}")
    return p


def stop(*procs):
    for p in procs:
        p.kill()
        p.wait()


@scenario
def cut_short_answers_take_no_port(driver):
    # What a crashed server leaves ("admin.json", "server-port" naming 8787), and on 8787 a listener of
    # ours whose answers are cut short: that port is taken, the child starts on 8788 at once.
    for mode in ("drip", "short"):
        fx = Fixture(driver, systemd=False)
        os.makedirs(fx.data, mode=0o700)
        with open(os.path.join(fx.data, "admin.json"), "w") as f:
            json.dump({"apiKey": "b" * 64}, f)
        with open(os.path.join(fx.data, "server-port"), "w") as f:
            f.write("8787\n")
        cut = start_cut(fx, mode, 8787)
        try:
            out = fx.run("ensure", fx.ws)
        finally:
            stop(cut)
        node = out["node"]
        eq(node["http"], "http://127.0.0.1:8788", f"{mode}: the child took the next port")
        check(node["childPid"], f"{mode}: the child is healthy")
        check(out["pauses"].get("1000", 0) < 30, f"{mode}: no full probe on the occupied port: {out['pauses']}")
        eq(fx.run("http-get", "8787", "/healthz")["status"], None, f"{mode}: a cut answer is no answer")

    # The restart after a child's death: the listener takes 8787 the moment it is free; the restart
    # passes over it and spends no restart on it.
    fx = Fixture(driver, systemd=False)
    serving = Serving(fx)
    try:
        first = serving.start["node"]
        eq(first["http"], "http://127.0.0.1:8787", "the first child")
        cut = start_cut(fx, "drip", 8787, after=os.path.join(fx.root, "go"))
        try:
            open(os.path.join(fx.root, "go"), "w").close()
            os.kill(first["childPid"], 9)
            eq(cut.stdout.readline().strip(), "ready", "our listener took 8787")
            wait_until(lambda: any(l.startswith("server child restarted: ") for l in fx.log_lines()),
                       "the restart", timeout=60 * TIME_SCALE)
            rec = serving.ask("state")
        finally:
            stop(cut)
        eq(rec["pages"][-1]["http"], "http://127.0.0.1:8788", "the pages follow the child on 8788")
        check([l for l in fx.log_lines() if l.startswith("server child restart failed")] == [],
              "no restart spent on the occupied port")
    finally:
        serving.close()

    # Free at the search, taken before the child binds it: the start moves on to the next port.
    fx = Fixture(driver, systemd=False, STANDIN_SLOW_MS="1500")
    log = os.path.join(fx.state, "logs", "corvane-server.log")
    cut = start_cut(fx, "short", 8787, after=log)
    try:
        out = fx.run("ensure", fx.ws)
    finally:
        stop(cut)
    node = out["node"]
    eq(node["http"], "http://127.0.0.1:8788", "the start moved on to 8788")
    check(node["childPid"], "the second child is healthy")
    check("managed server could not bind 127.0.0.1:8787 (exit status: 4) — trying the next free port"
          in fx.log_lines(), f"the move is logged: {fx.log_lines()}")


KILL_THEN_RESET_DELAYS = (0.0, 0.05, 0.15, 0.3, 0.6)
KILL_THEN_RESET_RUNS = 3


@scenario
def kill_then_reset(driver):
    # The child is killed and a reset follows after a delay, beside the automatic restart: every run ends
    # with exactly one server, the reset's answer names it, and the pages' address and key reach it.
    fx = Fixture(driver, systemd=False)
    serving = Serving(fx)
    table = []
    try:
        child = serving.start["node"]["childPid"]
        for delay in KILL_THEN_RESET_DELAYS:
            for run in range(KILL_THEN_RESET_RUNS):
                mark = len(fx.log_lines())
                os.kill(child, 9)
                time.sleep(delay)
                rec = serving.ask("reset")
                reply = rec["reset"]
                check(reply["ok"], f"delay {delay}: reset answered {reply}")
                value = reply["value"]
                child = rec["child"]
                check(child and alive(child), f"delay {delay}: the reset's child runs")
                eq(server_pids(), [child], f"delay {delay}: exactly one server")
                pages = rec["pages"][-1]
                eq(pages, {"from": "reset", **value}, f"delay {delay}: the pages follow the reset's answer")
                served_by(fx, value["http"], value["adminKey"])
                lines = fx.log_lines()[mark:]
                if not any(l.startswith("starting the server child again") for l in lines):
                    ending = "reset before the restart began"
                elif any(l.startswith("a server was started or stopped meanwhile") or
                         "started or stopped elsewhere meanwhile" in l for l in lines):
                    ending = "restart cancelled by the reset, its child stopped"
                elif any(l.startswith("server child restarted: ") for l in lines):
                    ending = "restart done, then replaced by the reset"
                else:
                    ending = "restart gave up before starting a child"
                table.append((delay, run + 1, value["http"], ending))
    finally:
        serving.close()
    print("kill-then-reset runs (delay s, run, server after it, how it ended):")
    for row in table:
        print("  %.2f  %d  %s  %s" % row)


def wait_until(cond, what, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise Failure(f"timed out: {what}")


@scenario
def reset_reads_foreign_unit_as_systemd(driver):
    # A unit written by hand: the data folder has a blank and is given as --data-dir="...", the
    # working directory is the installed program. The reset wipes the data folder, nothing else.
    fx = Fixture(driver, systemd=True)
    program = os.path.join(fx.root, "opt", "agent")
    os.makedirs(program)
    # The installed program: its source has a folder called "tenants", as the server's data does.
    for name in ("server.js", "tenants/index.js", "node_modules/m/index.js"):
        os.makedirs(os.path.dirname(os.path.join(program, name)), exist_ok=True)
        with open(os.path.join(program, name), "w") as f:
            f.write("// the installed program\n")
    program_files = ["node_modules", "server.js", "tenants"]
    data = os.path.join(fx.root, "srv", "agent data")
    cut = os.path.join(fx.root, "srv", "agent")  # what a split at the blank would name
    os.makedirs(cut)
    with open(os.path.join(cut, "keep.txt"), "w") as f:
        f.write("keep")
    os.makedirs(os.path.dirname(fx.user_unit))
    with open(fx.user_unit, "w") as f:
        f.write(f"[Service]\nWorkingDirectory={program}\n"
                f"ExecStart=-/usr/bin/node {SERVER} serve --port 8787 \\\n"
                f"    \"--data-dir={data}\"\n")
    fx.run("ensure", fx.ws, env={"FAKE_SYSTEMCTL_WAIT": "1"})
    old_key = fx.api_key(data, "admin.json")
    with open(os.path.join(data, "sessions.json"), "w") as f:
        f.write("{}")
    fx.calls()
    reply = fx.run("reset", env={"FAKE_SYSTEMCTL_WAIT": "1"})["reset"]
    check(reply["ok"], f"reset answered {reply}")
    check(reply["value"]["adminKey"] not in ("", old_key), "a new admin key")
    check(not os.path.exists(os.path.join(data, "sessions.json")), "the data folder was wiped")
    eq(sorted(os.listdir(program)), program_files, "the program is untouched")
    eq(fx.read(cut, "keep.txt"), "keep", "the folder before the blank is untouched")

    # A unit that names no data folder at all: the working directory is read, holds none of the
    # server's files, and is left alone; the reset goes on and says why nothing was wiped.
    other_data = os.path.join(fx.root, "srv", "elsewhere")
    with open(fx.user_unit, "w") as f:
        f.write(f"[Service]\nWorkingDirectory={program}\nEnvironment=DATA_DIR={other_data}\n"
                f"ExecStart=/bin/sh -c \"exec /usr/bin/node {SERVER} serve --port 8787\"\n")
    subprocess.run(["systemctl", "--user", "restart", "corvane"], env={**fx.env, "FAKE_SYSTEMCTL_WAIT": "1"},
                   check=True)
    fx.calls()
    reply = fx.run("reset", env={"FAKE_SYSTEMCTL_WAIT": "1"})["reset"]
    why = "the server was started without --data-dir"
    eq(reply, {"ok": False, "error": f"无法确定服务单元 {q(fx.user_unit)} 的数据目录（{why}），未清除数据"},
       "reset answer")
    eq(sorted(os.listdir(program)), program_files, "the program is untouched")
    eq(fx.calls(), [SHOW_GROUP], "nothing was stopped")

    # A unit systemd refuses (two commands in a simple service): its folders are not touched.
    with open(os.path.join(data, "sessions.json"), "w") as f:
        f.write("{}")
    with open(fx.user_unit, "w") as f:
        f.write(f"[Service]\nExecStart=/usr/bin/node {SERVER} serve --port 8787 --data-dir {q(data)} ; /bin/true\n")
    fx.calls()
    reply = fx.run("reset", env={"FAKE_SYSTEMCTL_WAIT": "1"})["reset"]
    why = ('load state "bad-setting": Service has more than one ExecStart= setting, which is only allowed for '
           'Type=oneshot services. Refusing.')
    eq(reply, {"ok": False, "error": f"systemd 未加载服务单元 {q(fx.user_unit)}（{why}），未清除数据"}, "reset answer")
    check(os.path.exists(os.path.join(data, "sessions.json")), "the data folder was left alone")
    eq(fx.calls(), [], "the unit was neither stopped nor started")
    check(f"debug reset failed: systemd 未加载服务单元 {q(fx.user_unit)}（{why}），未清除数据" in fx.log_lines(),
          "the log says why")


def mock_manager(fx, load_state, exec_start, wd="", environment=(), flags=()):
    """A stand-in systemd manager on a private bus; returns (daemon, mock, address). `flags` holds the
    ExecStartEx flags of each command in turn (":" is "no-env-expand")."""
    conf = os.path.join(fx.root, "bus.conf")
    with open(conf, "w") as f:
        f.write("<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                "<policy context='default'><allow send_destination='*' eavesdrop='true'/>"
                "<allow eavesdrop='true'/><allow own='*'/></policy></busconfig>")
    daemon = subprocess.Popen(["dbus-daemon", f"--config-file={conf}", "--print-address=1", "--nofork"],
                              stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": address}
    mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "org.freedesktop.systemd1",
                             "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager"], env=env)
    unit = "/org/freedesktop/systemd1/unit/corvane_2eservice"
    script = f"""
import dbus, time
bus = dbus.bus.BusConnection({address!r})
for _ in range(100):
    if bus.name_has_owner("org.freedesktop.systemd1"): break
    time.sleep(0.1)
m = dbus.Interface(bus.get_object("org.freedesktop.systemd1", "/org/freedesktop/systemd1"), "org.freedesktop.DBus.Mock")
m.AddMethod("", "LoadUnit", "s", "o", "ret = {unit!r}")
m.AddObject({unit!r}, "org.freedesktop.systemd1.Unit", {{"LoadState": {load_state!r},
            "LoadError": dbus.Struct(("org.freedesktop.systemd1.BadUnitSetting", "Unit corvane.service has a bad unit file setting."), signature="ss")}}, [])
u = dbus.Interface(bus.get_object("org.freedesktop.systemd1", {unit!r}), "org.freedesktop.DBus.Mock")
flags = {[list(f) for f in flags]!r}
ex = dbus.Array([dbus.Struct((c[0], dbus.Array(c, signature="s"), dbus.Array(flags[i] if i < len(flags) else [], signature="s"),
                 dbus.UInt64(0), dbus.UInt64(0), dbus.UInt64(0), dbus.UInt64(0), dbus.UInt32(0), dbus.Int32(0), dbus.Int32(0)))
                 for i, c in enumerate({exec_start!r})], signature="(sasasttttuii)")
u.AddProperties("org.freedesktop.systemd1.Service", {{"ExecStartEx": ex, "WorkingDirectory": {wd!r},
                "Environment": dbus.Array({list(environment)!r}, signature="s"), "StandardOutput": "journal"}})
"""
    subprocess.run(["/usr/bin/python3", "-c", script], env=env, check=True)
    return daemon, mock, address


@scenario
def unit_from_systemd_bus(driver):
    # The manager's reading wins over the file's; a unit it did not load is not wiped.
    if not shutil.which("dbus-daemon"):
        print("SKIP: dbus-daemon is not installed", file=sys.stderr)
        return
    fx = Fixture(driver)
    os.makedirs(os.path.dirname(fx.user_unit))
    with open(fx.user_unit, "w") as f:
        f.write("[Service]\nExecStart=/usr/bin/node s.js --data-dir /srv/from-the-file\n")
    data = os.path.join(fx.root, "srv", "bus data")
    daemon, mock, address = mock_manager(
        fx, "loaded", [["/usr/bin/node", "s.js", "serve", "--port", "${P}", "--data-dir", "${D}/x"]],
        wd="!" + fx.home, environment=["D=" + data, "P=8799"])
    try:
        d = fx.run("discover", env={"DBUS_SESSION_BUS_ADDRESS": address})["def"]
        eq((d["dataDir"], d["port"]), (data + "/x", 8799), "the manager's reading")
        d = fx.run("discover")["def"]
        eq(d["dataDir"], "/srv/from-the-file", "the file's reading when no manager answers")
    finally:
        mock.kill(), daemon.kill(), mock.wait(), daemon.wait()

    daemon, mock, address = mock_manager(fx, "bad-setting", [])
    try:
        os.makedirs(data + "/x")
        with open(os.path.join(data, "x", "admin.json"), "w") as f:
            f.write("{}")
        reply = fx.run("reset", env={"DBUS_SESSION_BUS_ADDRESS": address})["reset"]
        why = 'load state "bad-setting": Unit corvane.service has a bad unit file setting.'
        eq(reply, {"ok": False, "error": f"systemd 未加载服务单元 {q(fx.user_unit)}（{why}），未清除数据"}, "reset answer")
        check(os.path.exists(os.path.join(data, "x", "admin.json")), "nothing was wiped")
    finally:
        mock.kill(), daemon.kill(), mock.wait(), daemon.wait()


def inner(name, driver, scratch):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Every file of the scenario lives on a tmpfs that vanishes with the namespace.
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", scratch], check=True)
    tempfile.tempdir = scratch
    share_standins()
    os.makedirs("/run/systemd", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd"], check=True)
    etc = tempfile.mkdtemp(prefix="svc-etc-")
    subprocess.run(["mount", "--bind", etc, "/etc/systemd/system"], check=True)
    group = own_cgroup()
    try:
        SCENARIOS[name](driver)
    except Skip as e:
        print(f"SKIP {name}: {e}", file=sys.stderr)
        return SKIP
    except Failure as e:
        print(f"FAIL {name}: {e}", file=sys.stderr)
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        if group:
            drop_cgroup(group)
    print(f"ok {name}")
    return 0


class Skip(Exception):
    pass


CGROUP_ROOT = "/sys/fs/cgroup"


def own_cgroup():
    """Puts this process (and so all it starts) into a control group of its own on a cgroup2 mount, where
    the fake systemctl runs each unit in a group as systemd does; None where none can be made. The
    hierarchy is the machine's, so the group gets a unique name and is removed at the end."""
    try:
        if not os.path.exists(os.path.join(CGROUP_ROOT, "cgroup.controllers")):
            subprocess.run(["mount", "-t", "cgroup2", "none", CGROUP_ROOT], check=True, capture_output=True)
        group = tempfile.mkdtemp(prefix="cv-scenario-", dir=CGROUP_ROOT)
        os.chmod(group, 0o755)  # as systemd's own groups: every user may look in
    except (OSError, subprocess.CalledProcessError):
        return None
    try:
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
    except OSError:
        os.rmdir(group)
        return None
    return group


def drop_cgroup(group):
    with open(os.path.join(CGROUP_ROOT, "cgroup.procs"), "w") as f:
        f.write(str(os.getpid()))
    for top, dirs, _ in sorted(os.walk(group), key=lambda w: -len(w[0])):
        for _ in range(250):
            with open(os.path.join(top, "cgroup.procs")) as f:
                pids = [int(l) for l in f if l.strip()]
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
            time.sleep(0.02)
        try:
            os.rmdir(top)
        except OSError as e:
            print(f"cannot remove the control group {top}: {e}", file=sys.stderr)


def need_cgroup():
    with open("/proc/self/cgroup") as f:
        own = next((l[3:].strip() for l in f if l.startswith("0::")), "/")
    if own in ("", "/") or not os.path.exists(os.path.join(CGROUP_ROOT, "cgroup.controllers")):
        raise Skip("no control group of our own can be made here")


def main(script=__file__):
    """Runs one scenario of SCENARIOS in private namespaces; `script` is the file that registers it."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver")
    ap.add_argument("--only")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--inner", action="store_true")
    ap.add_argument("--scratch")
    a = ap.parse_args()
    if a.list:
        print("\n".join(SCENARIOS))
        return 0
    if a.only not in SCENARIOS or not a.driver:
        ap.error("need --driver and a known --only")
    driver = os.path.abspath(a.driver)
    if a.inner:
        return inner(a.only, driver, a.scratch)
    for tool in ("unshare", "ip", "node"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed", file=sys.stderr)
            return SKIP
    probe = subprocess.run(["unshare", "-m", "-n", "-p", "--fork", "--mount-proc", "true"], capture_output=True)
    if probe.returncode != 0:
        print(f"SKIP: cannot make private namespaces here: {probe.stderr.decode().strip()}", file=sys.stderr)
        return SKIP
    scratch = tempfile.mkdtemp(prefix="svc-scenario-")
    # Sanitizer reports are named by PID, and PIDs repeat in every namespace: each run names its own.
    env = dict(os.environ)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in env:
            env[name] = re.sub(r"log_path=([^:]*)", rf"log_path=\1.ns{os.getpid()}", env[name])
    try:
        r = subprocess.run(["unshare", "-m", "-n", "-p", "--fork", "--mount-proc", "/usr/bin/python3",
                            os.path.abspath(script), "--inner", "--driver", driver, "--only", a.only,
                            "--scratch", scratch], env=env)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
