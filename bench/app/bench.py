"""Benchmarks of the shell, printed as ratios against floors measured in the
same run. Not a test: nothing here passes or fails on a time.
Usage (see run.sh):
    bench.py <shell binary> <source dir> <artefact dir> <bare probe> <trace library> <bus trace library> [--memory|--hostile]
With --memory only start-up and idle memory are measured. With --hostile only the hostile page
calls: how long the other window waits for its answers while one runs, and the shell's peak
memory beside the call's argument.

The probe (bare_probe.cpp) is the floor of start-up and memory: a bare GTK +
WebKitGTK program with custom-scheme pages. The trace library
(trace_preload.cpp) is preloaded into the shell and the probe alike and
stamps, on the monotonic clock, when each page had its first animation frame
after its load, when windows map and when a second launch hands over. The
bus trace library is the same without GTK and WebKit, for the second launch,
which loads neither."""

import os
import signal
import statistics
import subprocess
import sys
import time
import urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "e2e"))
from harness import (MAIN_TITLE, Failure, Session, Tray, WebDriver, pids_running, wait_for,  # noqa: E402
                     wm_close, x_mapped, x_windows)

ROUND_TRIPS = 400
BRIDGE_PAIRS = 8
LAUNCHES = 5
START_ROUNDS = 5  # plus one warm-up round each, not counted
IDLE_SECONDS = 5.0
SERVER_PORT = 8787

TIME_CALLS = """
const [cmd, n, done] = arguments;
const shell = window.__CV_SHELL__;
(async () => {
  const t0 = performance.now();
  for (let i = 0; i < n; i++) { try { await shell.core.invoke(cmd, {}); } catch (_) {} }
  done((performance.now() - t0) / n);
})();
"""


# --- the trace the preloaded library writes ---------------------------------


class Trace:
    """Events "<pid> <monotonic s> <event> <detail>" of one traced program."""

    def __init__(self, path):
        self.path = path
        open(path, "w").close()

    def events(self):
        out = []
        with open(self.path, encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 3)
                if len(parts) >= 3:
                    out.append((int(parts[0]), float(parts[1]), parts[2], parts[3] if len(parts) > 3 else ""))
        return out

    def first(self, event, detail=None, after=0.0):
        for _, t, e, d in self.events():
            if e == event and t >= after and (detail is None or d == detail):
                return t
        return None

    def wait(self, event, detail=None, after=0.0, timeout=60.0):
        return wait_for(lambda: self.first(event, detail, after), f"trace event {event} {detail or ''}",
                        timeout=timeout, step=0.002)

    def pages(self, event):
        """{uri without trailing slash: time} of the event for every page."""
        return {d.rstrip("/"): t for _, t, e, d in self.events() if e == event}

    def painted(self):
        return self.pages("painted")

    def first_page(self):
        for _, _, e, d in self.events():
            if e == "load":
                return d.rstrip("/")
        return None


def traced_env(env, trace_lib, trace):
    return dict(env, LD_PRELOAD=trace_lib, CV_BENCH_TRACE=trace.path)


# --- processes -----------------------------------------------------------


def process_tree(root):
    """root and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def tree_pss_kib(root):
    """{process name: PSS KiB summed over the processes of that name} of the tree."""
    by_name = {}
    for pid in process_tree(root):
        name = process_name(pid)
        by_name[name] = by_name.get(name, 0) + pss_kib(pid)
    return by_name


def stop_tree(proc):
    """Ends a program we started and every process it started."""
    pids = process_tree(proc.pid)
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    end = time.monotonic() + 10
    for pid in pids[1:]:
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < end:
            time.sleep(0.05)
        if os.path.exists(f"/proc/{pid}"):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


# --- the agent server, healthy before the shell starts -------------------------


def start_healthy_server(session):
    """A user unit written by another installer (so the shell installs,
    refreshes and starts nothing) and the stand-in server already serving its
    port: the shell's start finds it healthy at the first probe."""
    data = session.data_dir()
    os.makedirs(data, exist_ok=True)
    unit_dir = os.path.join(session.env["XDG_CONFIG_HOME"], "systemd", "user")
    os.makedirs(unit_dir, exist_ok=True)
    with open(os.path.join(unit_dir, "corvane.service"), "w") as f:
        f.write(f"[Service]\nWorkingDirectory={data}\nExecStart=/opt/other/launcher serve --host 127.0.0.1 "
                f"--port {SERVER_PORT} --data-dir {data}\n")
    session.start("agent-server", [session.env["CORVANE_NODE_BIN"], session.env["CORVANE_SERVER_ENTRY"], "serve",
                                   "--host", "127.0.0.1", "--port", str(SERVER_PORT), "--data-dir", data])

    def healthy():
        with urllib.request.urlopen(f"http://127.0.0.1:{SERVER_PORT}/healthz", timeout=1) as r:
            return r.status == 200 and os.path.exists(os.path.join(data, "admin.json"))
    wait_for(healthy, "the stand-in agent server")


# --- start-up until the first painted page, and idle memory ------------------


def start_once(session, argv, views, trace_lib, name):
    """Starts argv, waits for `views` painted pages, idles, then reads the
    tree's memory. Returns (phase times in s from the start, {process name: PSS
    KiB}, number of processes)."""
    trace = Trace(os.path.join(session.artefacts, f"trace-{name}.txt"))
    log = open(os.path.join(session.artefacts, f"{name}.log"), "ab")
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=traced_env(session.env, trace_lib, trace), stdout=log,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        wait_for(lambda: len(trace.painted()) >= views or proc.poll() is not None, f"{views} painted pages of {name}",
                 timeout=120, step=0.01)
        if proc.poll() is not None:
            raise Failure(f"{name} ended with status {proc.returncode} before it painted (see {log.name})")
        page = trace.first_page()
        phases = {
            "loaded": trace.first("loaded") - t0,
            "gtk-init": trace.first("gtk-init") - t0,
            "gtk-ready": trace.first("gtk-ready") - t0,
            "load": trace.first("load") - t0,
            "finished": trace.pages("finished")[page] - t0,
            "painted": trace.painted()[page] - t0,
        }
        time.sleep(IDLE_SECONDS)
        return phases, tree_pss_kib(proc.pid), len(process_tree(proc.pid))
    finally:
        stop_tree(proc)
        log.close()


def bench_start_and_memory(session, probe, trace_lib):
    shell_argv = [session.shell]
    probe_argv = [probe, os.path.join(session.root, "probe-data"), "2"]
    # Both programs get one warm-up run (fonts, shader and disk caches, the
    # web data folder), then alternate so drift hits both alike.
    start_once(session, probe_argv, 2, trace_lib, "probe")
    start_once(session, shell_argv, 2, trace_lib, "shell")
    runs = {"probe": [], "shell": []}
    for _ in range(START_ROUNDS):
        runs["probe"].append(start_once(session, probe_argv, 2, trace_lib, "probe"))
        runs["shell"].append(start_once(session, shell_argv, 2, trace_lib, "shell"))

    def median(name, key):
        return statistics.median(r[0][key] for r in runs[name])

    for name in ("probe", "shell"):
        print(f"  {name:5}: libraries loaded {median(name, 'loaded') * 1000:5.0f} ms, GTK initialised "
              f"{median(name, 'gtk-init') * 1000:5.0f}-{median(name, 'gtk-ready') * 1000:5.0f} ms, first page requested "
              f"{median(name, 'load') * 1000:6.0f} ms, load finished {median(name, 'finished') * 1000:6.0f} ms, "
              f"first frame {median(name, 'painted') * 1000:6.0f} ms")
    s, p = median("shell", "painted"), median("probe", "painted")
    print(f"start until the console's first frame (agent server already healthy): {s * 1000:.0f} ms; "
          f"floor (bare GTK + WebKitGTK window, custom-scheme page) {p * 1000:.0f} ms; ratio {s / p:.2f} "
          f"(target <= 1.1)")

    ms = statistics.median(sum(r[1].values()) for r in runs["shell"])
    mp = statistics.median(sum(r[1].values()) for r in runs["probe"])
    for name in ("probe", "shell"):
        names = sorted({n for r in runs[name] for n in r[1]})
        parts = ", ".join(f"{n} {statistics.median(r[1].get(n, 0) for r in runs[name]) / 1024:.1f}" for n in names)
        print(f"  {name:5}: PSS MiB by process: {parts}")
    ns = statistics.median(r[2] for r in runs["shell"])
    np_ = statistics.median(r[2] for r in runs["probe"])
    print(f"idle memory, PSS of the whole process tree with both windows: {ms / 1024:.1f} MiB ({ns:.0f} processes); "
          f"floor (bare probe, two views) {mp / 1024:.1f} MiB ({np_:.0f} processes); ratio {ms / mp:.2f} "
          f"(target <= 0.95)")


# --- where a second launch spends its time -----------------------------------


def bench_second_launch_phases(session, trace_lib, bus_trace_lib):
    """A traced instance, hidden, then brought back by a traced second launch;
    the tray's "open" is the floor."""
    first = Trace(os.path.join(session.artefacts, "trace-first-instance.txt"))
    log = open(os.path.join(session.artefacts, "first-instance.log"), "ab")
    proc = subprocess.Popen([session.shell], env=traced_env(session.env, trace_lib, first), stdout=log,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        wait_for(lambda: len(first.painted()) >= 2, "the first instance's pages", timeout=120, step=0.01)
        tray = Tray(session.bus, proc.pid)
        rows, floor = [], []
        for i in range(LAUNCHES + 1):
            second = Trace(os.path.join(session.artefacts, f"trace-second-{i}.txt"))
            wm_close(MAIN_TITLE)
            wait_for(lambda: not x_mapped(MAIN_TITLE), "main hidden")
            t0 = time.monotonic()
            subprocess.run([session.shell], env=traced_env(session.env, bus_trace_lib, second), check=True, timeout=60,
                           stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            t_exit = time.monotonic()
            t_map = first.wait("mapped", MAIN_TITLE, after=t0)
            row = {
                "loaded": second.first("loaded") - t0,
                "bus": second.first("bus-get") - t0,
                "send": second.first("bus-send", "Launched") - t0,
                "exit": t_exit - t0,
                "answer": first.first("bus-answer", "Launched", after=t0) - t0,
                "show": first.first("show", MAIN_TITLE, after=t0) - t0,
                "mapped": t_map - t0,
            }
            wm_close(MAIN_TITLE)
            wait_for(lambda: not x_mapped(MAIN_TITLE), "main hidden")
            t1 = time.monotonic()
            tray.click("打开澜岑AI助手")
            t_tray = first.wait("mapped", MAIN_TITLE, after=t1) - t1
            if i > 0:  # the first round warms up
                rows.append(row)
                floor.append(t_tray)
        med = {k: statistics.median(r[k] for r in rows) * 1000 for k in rows[0]}
        print("second launch, phases from the start of the second process (medians):")
        print(f"  second process: libraries loaded {med['loaded']:.0f} ms, session bus opened at {med['bus']:.0f} ms, "
              f"hand-over sent at {med['send']:.0f} ms, exited at {med['exit']:.0f} ms")
        print(f"  running instance: hand-over answered at {med['answer']:.0f} ms, main window shown at "
              f"{med['show']:.0f} ms, mapped by the window manager at {med['mapped']:.0f} ms")
        f = statistics.median(floor) * 1000
        print(f"second launch until the main window maps: {med['mapped']:.0f} ms; floor (tray 'open' until mapped) "
              f"{f:.0f} ms; ratio {med['mapped'] / f:.2f}")
    finally:
        stop_tree(proc)
        log.close()


# --- the bridge and the second launch through WebDriver ---------------------


def time_until_shown(action):
    wm_close(MAIN_TITLE)
    wait_for(lambda: not x_mapped(MAIN_TITLE), "main hidden")
    t0 = time.monotonic()
    action()
    wait_for(lambda: x_mapped(MAIN_TITLE), "main shown", step=0.005)
    return time.monotonic() - t0


def bench_bridge_and_launch(session):
    wd = WebDriver(session)
    try:
        wd.switch_to_page("index")
        # Warm up both paths, then measure them in pairs, in turn first and second (ABBA), so drift
        # and the other windows' bursts hit both alike; the ratio is the median of the pairs' ratios.
        wd.execute_async(TIME_CALLS, "app_version", 50)
        wd.execute_async(TIME_CALLS, "__no_such_command__", 50)
        cmd_ms, empty_ms = [], []
        for i in range(BRIDGE_PAIRS):
            order = ("app_version", "__no_such_command__")[:: 1 if i % 2 == 0 else -1]
            got = {cmd: wd.execute_async(TIME_CALLS, cmd, ROUND_TRIPS) for cmd in order}
            cmd_ms.append(got["app_version"])
            empty_ms.append(got["__no_such_command__"])
        ratios = sorted(c / e for c, e in zip(cmd_ms, empty_ms))
        c, e = statistics.median(cmd_ms), statistics.median(empty_ms)
        print(f"bridge round trip: app_version {c * 1000:.0f} us, empty (bridge answers 'not found') "
              f"{e * 1000:.0f} us, ratio {statistics.median(ratios):.2f} (pairs {ratios[0]:.2f}-{ratios[-1]:.2f})")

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
    finally:
        wd.quit()


# --- hostile page calls: the other window keeps being answered ---------------

# Runs in the task ball: cheap calls back to back until the console says stop (at most
# `ms` milliseconds), each one's latency kept with the moment it started (wall clock,
# comparable across pages). The ball listens to the hostile events, so those that are sent
# are handed to the very window that measures.
PROBE_CALLS = """
const [ms, event] = arguments;
const shell = window.__CV_SHELL__;
const probe = { samples: [], finished: false };
window.__cvProbe = probe;
localStorage.removeItem('cv-bench-probe-stop');
(async () => {
  if (!window.__cvProbeListens) {
    window.__cvProbeListens = true;
    await shell.event.listen(event, () => {}).catch(() => {});
  }
  const end = performance.now() + ms;
  while (performance.now() < end && localStorage.getItem('cv-bench-probe-stop') !== '1') {
    const t0 = performance.now();
    try { await shell.core.invoke('plugin:app|version', {}); } catch (_) {}
    probe.samples.push([performance.timeOrigin + t0, performance.now() - t0]);
  }
  probe.finished = true;
})();
return true;
"""

# Runs in the console: starts one hostile call and notes when it was sent and answered.
HOSTILE_CALL = """
const [kind, title, eventBytes] = arguments;
const shell = window.__CV_SHELL__;
const h = { sent: performance.timeOrigin + performance.now() };
window.__cvHostile = h;
let call;
if (kind === 'message') {
  call = shell.dialog.message('x'.repeat(4 << 20), { title });
} else if (kind === 'normalize') {
  call = shell.core.invoke('plugin:path|normalize', { path: 'a/'.repeat(25 << 20) });
} else if (kind === 'join') {
  call = shell.core.invoke('plugin:path|join', { paths: new Array(3000000).fill('a') });
} else if (kind === 'emit') {
  call = shell.core.invoke('plugin:event|emit', { event: title, payload: 'e'.repeat(200 << 20) });
} else if (kind === 'emit_to') {
  call = shell.core.invoke('plugin:event|emit_to', { target: 'bubble', event: title, payload: 'e'.repeat(100 << 20) });
} else if (kind === 'emit_at_bound') {
  // The largest event a page may send, to every window; the envelope adds the name and 25 bytes.
  call = shell.core.invoke('plugin:event|emit', { event: title, payload: 'e'.repeat(eventBytes - title.length - 25) });
} else {
  call = shell.core.invoke('notify_attention', { title: 't'.repeat(40 << 20), body: 'b'.repeat(40 << 20) });
}
call.then((v) => { h.answer = 'ok ' + JSON.stringify(v).slice(0, 80); },
          (e) => { h.answer = 'error ' + String(e).slice(0, 160); })
    .finally(() => { h.answered = performance.timeOrigin + performance.now(); });
return true;
"""

HOSTILE = [  # (kind, what the argument is, its size in MiB)
    ("message", "dialog|message with 4 MiB of text", 4.0),
    ("normalize", "path|normalize with a 50 MiB path", 50.0),
    ("join", "path|join with 3,000,000 entries", 3000000 * 4 / (1 << 20)),  # '"a",' per entry
    ("emit", "event|emit of a 200 MiB payload", 200.0),
    ("emit_to", "event|emit_to the task ball of a 100 MiB payload", 100.0),
    ("emit_at_bound", "event|emit of the largest event a page may send, heard by the task ball", 4.0),
    ("notify", "notify_attention with a 40 MiB title and a 40 MiB body", 80.0),
]
# The shell's bound on an event a page sends (plugins_event.cpp), in bytes written out.
EVENT_BOUND_BYTES = 4 << 20
PROBE_MS = 6000
PROBE_MAX_MS = 180000
HOSTILE_AFTER_S = 1.0
HOSTILE_TITLE = "cv-bench-hostile"


def rss_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def probe_window(wd, shell_pid, kind):
    """Runs the task ball's probe with (or, kind None, without) one hostile call from the
    console; returns (worst probe latency ms, number of probe calls, the hostile call's answer
    and its time in s, peak growth of the shell's resident memory in MiB)."""
    wd.switch_to_page("bubble")
    wd.execute(PROBE_CALLS, PROBE_MAX_MS, HOSTILE_TITLE)
    t_probe = time.monotonic()
    with open(f"/proc/{shell_pid}/clear_refs", "w") as f:
        f.write("5")  # the peak resident size starts again from here
    base = rss_kib(shell_pid, "VmRSS")
    time.sleep(HOSTILE_AFTER_S)
    shown = None
    answered = lambda: wd.execute("return window.__cvHostile.answered ? window.__cvHostile : null")
    if kind:
        wd.switch_to_page("index")
        wd.execute(HOSTILE_CALL, kind, HOSTILE_TITLE, EVENT_BOUND_BYTES)
        t_sent = time.monotonic()
        if kind == "message":
            wait_for(lambda: x_windows(HOSTILE_TITLE), "the hostile message box", timeout=120, step=0.05)
            shown = time.monotonic() - t_sent
        else:
            # A call that takes longer than the probe's usual span is probed until it is answered.
            wait_for(answered, f"the answer of the hostile {kind}", timeout=120, step=0.1)
    time.sleep(max(0.5, PROBE_MS / 1000 - (time.monotonic() - t_probe) + 0.5))
    peak = (rss_kib(shell_pid, "VmHWM") - base) / 1024
    wd.switch_to_page("index")
    wd.execute("localStorage.setItem('cv-bench-probe-stop', '1')")
    if kind == "message":
        wm_close(HOSTILE_TITLE)
    answer = None
    if kind:
        hostile = wait_for(answered, f"the answer of the hostile {kind}", timeout=120)
        took = shown if shown is not None else (hostile["answered"] - hostile["sent"]) / 1000
        answer = (hostile["answer"], took)
    wd.switch_to_page("bubble")
    probe = wait_for(lambda: wd.execute("return window.__cvProbe.finished ? window.__cvProbe : null"),
                     "the task ball's probe", timeout=120)
    samples = probe["samples"]
    worst = max(dt for _, dt in samples) if samples else float("inf")
    return worst, len(samples), answer, peak


def bench_hostile_calls(session):
    wd = WebDriver(session)
    try:
        wd.switch_to_page("index")
        shell_pid = pids_running(session.shell)[0]
        probe_window(wd, shell_pid, None)  # warm-up
        floor, calls, _, floor_peak = probe_window(wd, shell_pid, None)
        print(f"hostile page calls: the task ball calls plugin:app|version back to back for {PROBE_MS / 1000:.0f} s "
              f"(or until the hostile call is answered) while the console sends one hostile call")
        print(f"  quiet floor: worst latency {floor:.1f} ms over {calls} calls, shell peak resident "
              f"+{floor_peak:.1f} MiB")
        for kind, what, size in HOSTILE:
            worst, calls, (answer, took), peak = probe_window(wd, shell_pid, kind)
            shown = (f"its box window was made after {took * 1000:.0f} ms" if kind == "message"
                     else f"it was answered in {took * 1000:.0f} ms")
            print(f"  {what}: worst latency of the other window {worst:.1f} ms over {calls} calls "
                  f"(ratio to floor {worst / floor:.1f}); shell peak resident +{peak:.0f} MiB "
                  f"({peak / size:.1f}x the argument); {shown}: {answer}")
    finally:
        wd.quit()


def main(shell, source_dir, artefacts, probe, trace_lib, bus_trace_lib, mode=None):
    session = Session(shell, source_dir, artefacts)
    try:
        start_healthy_server(session)
        if mode == "--hostile":
            bench_hostile_calls(session)
            return
        bench_start_and_memory(session, os.path.realpath(probe), os.path.realpath(trace_lib))
        if mode == "--memory":
            return
        bench_second_launch_phases(session, os.path.realpath(trace_lib), os.path.realpath(bus_trace_lib))
        bench_bridge_and_launch(session)
    finally:
        session.close()


if __name__ == "__main__":
    mode = sys.argv[7] if len(sys.argv) == 8 else None
    if len(sys.argv) not in (7, 8) or mode not in (None, "--memory", "--hostile"):
        sys.exit(__doc__)
    main(*sys.argv[1:7], mode=mode)
