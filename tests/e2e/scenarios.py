"""End-to-end scenarios of the shell. Usage (see run-isolated.sh):
    scenarios.py <scenario> <shell binary> <source dir> <artefact dir>"""

import json
import os
import re
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (BUBBLE_TITLE, MAIN_TITLE, Failure, Tray, WebDriver, alive, check, check_eq,  # noqa: E402
                     TIME_SCALE, children_of, pids_running, reload_page, run_scenarios, wait_for, wm_close,
                     x_mapped)

# A key the server holds that needs escaping on its way into the page.
TRICKY_ADMIN_KEY = 'adm"in\\key\'1'



def desktop_exec(path):
    """An Exec= program path as the Desktop Entry rules write it: quoted, with its quote, backquote,
    dollar and backslash escaped, when it holds a reserved character (a clone in "My Projects")."""
    if not any(c in ' \t\n"\'\\><~|&;$*?#()`' for c in path):
        return path
    return '"' + re.sub(r'(["`$\\])', r'\\\1', path) + '"'

def seed_admin_key(session):
    data = session.data_dir()
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "admin.json"), "w") as f:
        json.dump({"apiKey": TRICKY_ADMIN_KEY}, f)


MARKER = {"version": "0.3.24", "exe": "/opt/old/corvane-desktop", "at": 1700000000000}


def seed_unapplied_update(session):
    """A marker of an installed update that did not take effect."""
    os.makedirs(session.state_dir(), exist_ok=True)
    with open(os.path.join(session.state_dir(), "pending-update.json"), "w") as f:
        json.dump(MARKER, f, indent=2)


def server_keys(session):
    """The URL and keys the stand-in server actually holds."""
    data = session.data_dir()
    with open(os.path.join(data, "server-port")) as f:
        port = int(f.read().strip())
    with open(os.path.join(data, "admin.json")) as f:
        admin = json.load(f)["apiKey"]
    tenants = os.path.join(data, "tenants")
    (tenant_dir,) = os.listdir(tenants)
    with open(os.path.join(tenants, tenant_dir, "config.json")) as f:
        tenant = json.load(f)["apiKey"]
    return f"http://127.0.0.1:{port}", tenant, admin


def shell_pid(session):
    return wait_for(lambda: (pids_running(session.shell) or [None])[0], "the shell process")


def server_child(session, pid):
    node = os.path.realpath(session.env["CORVANE_NODE_BIN"])
    return wait_for(lambda: (children_of(pid, node) or [None])[0], "the server child of the shell")


def page_bridge(session):
    """The page globals, commands through the bridge, the grant, diagnostics,
    autostart and notifications, seen from the console page."""
    seed_admin_key(session)
    seed_unapplied_update(session)
    wd = WebDriver(session)
    try:
        wd.switch_to_page("index")
        wait_for(lambda: wd.execute("return document.readyState") == "complete", "the console page")

        http, tenant, admin = server_keys(session)
        check_eq(admin, TRICKY_ADMIN_KEY, "the admin key the server kept")
        globals_ = wd.execute("return [window.__CV_HTTP__, window.__CV_API_KEY__, window.__CV_ADMIN_KEY__,"
                              " window.__CV_MODE__, window.__CV_PLATFORM__]")
        check_eq(globals_, [http, tenant, admin, "desktop", "linux"], "page globals")
        check(http.startswith("http://127.0.0.1:87"), f"server URL {http}")

        check_eq(wd.invoke("app_version"), ("ok", "0.3.23"), "app_version")
        version = wd.execute_async("const done = arguments[0];"
                                   "window.__CV_SHELL__.app.getVersion().then(done, e => done('err ' + e));")
        check_eq(version, "0.3.23", "the version query")

        check_eq(wd.invoke("set_keep_awake", {}),
                 ("err", "invalid args `enabled` for command `set_keep_awake`: command set_keep_awake "
                         "missing required key enabled"), "set_keep_awake without enabled")
        check_eq(wd.invoke("get_keep_awake"), ("ok", False), "keep-awake left unchanged")
        check_eq(wd.invoke("set_keep_awake", {"enabled": True}), ("ok", True), "set_keep_awake")
        check(b'"keep_awake":true' in session.prefs(), "keep_awake saved")

        check_eq(wd.invoke("plugin:window|close"),
                 ("err", "Command plugin:window|close not allowed by ACL"), "plugin command outside the grant")
        check_eq(wd.invoke("App_version"), ("err", "Command App_version not found"), "a name in other case")
        # The neighbouring subsystems answer through the same dispatcher.
        check_eq(wd.invoke("clipboard_paths"), ("ok", []), "clipboard_paths")
        check_eq(wd.invoke("clear_pending_update"), ("ok", None), "clear_pending_update")
        check_eq(wd.invoke("bubble_open_main"), ("ok", None), "bubble_open_main without a target")

        # debug_info, as the page receives it: the key order survives into the page.
        status, info = wd.execute_async(
            "const done = arguments[0];"
            "window.__CV_SHELL__.core.invoke('debug_info', {})"
            ".then(v => done(['ok', JSON.stringify(v)]), e => done(['err', String(e)]));")
        check_eq(status, "ok", f"debug_info ({info})")
        expected = json.dumps({
            "version": "0.3.23",
            "dataDir": session.data_dir(),
            "workspace": os.path.join(session.home, "Corvane"),
            "exePath": session.shell,
            "legacyInstalls": [],
            "pendingUpdate": MARKER,
        }, ensure_ascii=False, separators=(",", ":"))
        check_eq(info, expected, "debug_info")
        check("更新未生效：请确认启动的是新安装目录下的 exe，并卸载旧版（0.3.4 及更早的 Corvane）"
              in session.shell_log(), "the start-up line of an update that did not take effect")

        # Start at login: the entry's bytes name the running executable.
        entry = os.path.join(session.home, ".config", "autostart", "澜岑AI助手.desktop")
        check_eq(wd.invoke("set_autostart", {"enabled": True}), ("ok", True), "set_autostart true")
        with open(entry, "rb") as f:
            check_eq(f.read(), ("[Desktop Entry]\nType=Application\nVersion=1.0\nName=澜岑AI助手\n"
                                "Comment=澜岑AI助手startup script\nExec=" + desktop_exec(session.shell) + " \n"
                                "StartupNotify=false\nTerminal=false").encode(), "autostart entry")
        check_eq(wd.invoke("get_autostart"), ("ok", True), "get_autostart")
        check_eq(wd.invoke("set_autostart", {"enabled": False}), ("ok", False), "set_autostart false")
        check(not os.path.exists(entry), "autostart entry removed")

        # A notification reaches the desktop's notification service.
        check_eq(wd.invoke("notify_attention", {"title": "任务完成", "body": "Agent 已回复"}), ("ok", True),
                 "notify_attention")
        calls = wait_for(lambda: session.bus.mock_calls("org.freedesktop.Notifications",
                                                        "/org/freedesktop/Notifications", "Notify"),
                         "a Notify call on the notification service", timeout=10)
        summary, body = str(calls[-1][3]), str(calls[-1][4])
        check_eq((summary, body), ("任务完成", "Agent 已回复"), "notification title and body")

        # A long script in one page holds that page only: the task ball goes on calling the shell and
        # being answered meanwhile. The ball's calls run on its own timer, so no WebDriver command
        # has to pass the busy page.
        console = wd.switch_to_page("index")
        ball = wd.switch_to_page("bubble")
        wd.execute("window.__cvAnswers = [];"
                   "window.__cvCalling = setInterval(() => window.__CV_SHELL__.core.invoke('app_version', {})"
                   ".then(() => window.__cvAnswers.push(Date.now())), 100);")
        wd.switch(console)
        wd.execute("setTimeout(() => { const start = Date.now(); window.__cvHeld = [start, start + arguments[0]];"
                   " while (Date.now() < window.__cvHeld[1]) {} }, 0);", int(5000 * TIME_SCALE))
        start, end = wait_for(lambda: wd.execute("return window.__cvHeld"), "the console's long script")
        wd.switch(ball)
        answers = wd.execute("clearInterval(window.__cvCalling); return window.__cvAnswers")
        inside = [t for t in answers if start < t < end]
        check(inside, f"the ball was answered while the console ran its long script ({start}..{end}): {answers}")

        shot = os.path.join(session.artefacts, "main-window.png")
        wd.screenshot(shot)
        check(os.path.getsize(shot) > 1000, "a screenshot of the main window")
    finally:
        wd.quit()


def windows_and_tray(session):
    """Closing hides "main"; a second launch and the tray bring it back; the
    tray's "bubble" and "check_update" items act on the windows and pages."""
    wd = WebDriver(session)
    try:
        wd.switch_to_page("index")
        pid = shell_pid(session)
        wait_for(lambda: x_mapped(MAIN_TITLE), "the main window on screen")

        wm_close(MAIN_TITLE)
        wait_for(lambda: not x_mapped(MAIN_TITLE), "the main window hidden after close")
        check(alive(pid), "the shell keeps running with its window closed")

        second = subprocess.run([session.shell], env=session.env, capture_output=True, timeout=60)
        check_eq(second.returncode, 0, f"second launch status ({second.stderr[-400:]!r})")
        wait_for(lambda: x_mapped(MAIN_TITLE), "the main window back after a second launch")
        check_eq(len(pids_running(session.shell)), 1, "one shell process")

        tray = Tray(session.bus, pid)
        labels = list(tray.items())
        check_eq(labels, ["打开澜岑AI助手", "显示悬浮球", "检查更新…", "© Corvane", "退出"], "tray menu")
        check(not tray.items()["© Corvane"][1].get("enabled", True), "copyright item disabled")

        # check_update: the hidden window comes back and the page hears the event.
        wd.execute("window.__heard = [];"
                   "window.__CV_SHELL__.event.listen('cv://check-update', e => window.__heard.push(e));")
        wm_close(MAIN_TITLE)
        wait_for(lambda: not x_mapped(MAIN_TITLE), "the main window hidden")
        tray.click("检查更新…")
        wait_for(lambda: x_mapped(MAIN_TITLE), "the main window shown by check_update")
        heard = wait_for(lambda: wd.execute("return window.__heard"), "cv://check-update in the page")
        check_eq(heard, [{"event": "cv://check-update", "payload": None}], "check-update event")

        # open
        wm_close(MAIN_TITLE)
        wait_for(lambda: not x_mapped(MAIN_TITLE), "the main window hidden")
        tray.click("打开澜岑AI助手")
        wait_for(lambda: x_mapped(MAIN_TITLE), "the main window shown by open")

        # bubble: each click flips the task ball and its tick, and is remembered.
        check(tray.ticked("显示悬浮球"), "bubble item ticked at start")
        wait_for(lambda: x_mapped(BUBBLE_TITLE), "the task ball on screen")
        tray.click("显示悬浮球")
        wait_for(lambda: not x_mapped(BUBBLE_TITLE), "the task ball hidden")
        wait_for(lambda: not tray.ticked("显示悬浮球"), "bubble tick cleared")
        wait_for(lambda: b'"bubble_visible":false' in session.prefs(), "bubble_visible saved as false")
        tray.click("显示悬浮球")
        wait_for(lambda: x_mapped(BUBBLE_TITLE), "the task ball shown again")
        wait_for(lambda: tray.ticked("显示悬浮球"), "bubble tick back")
        wait_for(lambda: b'"bubble_visible":true' in session.prefs(), "bubble_visible saved as true")
    finally:
        wd.quit()


def ball_follows_pages(session):
    """A page that hides or shows the task ball itself takes the tray's tick and
    the stored "bubble_visible" along, so the tray's next click acts visibly."""
    wd = WebDriver(session)
    try:
        wd.switch_to_page("index")
        tray = Tray(session.bus, shell_pid(session))
        item = "显示悬浮球"
        wait_for(lambda: x_mapped(BUBBLE_TITLE), "the task ball on screen")
        check(tray.ticked(item), "bubble item ticked at start")

        check_eq(wd.invoke("plugin:window|hide", {"label": "bubble"}), ("ok", None), "hide from the console")
        wait_for(lambda: not x_mapped(BUBBLE_TITLE), "the task ball hidden by the page")
        wait_for(lambda: not tray.ticked(item), "bubble tick cleared with it")
        wait_for(lambda: b'"bubble_visible":false' in session.prefs(), "bubble_visible saved as false")

        tray.click(item)
        wait_for(lambda: x_mapped(BUBBLE_TITLE), "the tray's first click shows the ball")
        wait_for(lambda: tray.ticked(item), "bubble tick back")
        wait_for(lambda: b'"bubble_visible":true' in session.prefs(), "bubble_visible saved as true")

        tray.click(item)
        wait_for(lambda: not x_mapped(BUBBLE_TITLE), "the tray hides the ball")
        wait_for(lambda: not tray.ticked(item), "bubble tick cleared by the tray")
        check_eq(wd.invoke("plugin:window|show", {"label": "bubble"}), ("ok", None), "show from the console")
        wait_for(lambda: x_mapped(BUBBLE_TITLE), "the task ball shown by the page")
        wait_for(lambda: tray.ticked(item), "bubble tick set with it")
        wait_for(lambda: b'"bubble_visible":true' in session.prefs(), "bubble_visible saved as true again")
    finally:
        wd.quit()


def tray_quit(session):
    """"quit" ends the shell with status 0 and takes its server child along."""
    shell = session.start("shell", [session.shell])
    pid = shell.pid
    child = server_child(session, pid)
    wait_for(lambda: x_mapped(MAIN_TITLE), "the main window on screen", timeout=90)
    tray = Tray(session.bus, pid)
    tray.click("退出")
    try:
        status = shell.wait(90)  # the sanitizer build checks for leaks on the way out
    except subprocess.TimeoutExpired:
        raise Failure("the shell did not end after quit") from None
    check_eq(status, 0, "exit status after quit")
    wait_for(lambda: not alive(child), "the server child gone", timeout=5)


def node_reset(session):
    """After "reset_node_data" a reloaded page finds the new address and keys,
    and the task ball has been reloaded with them already."""
    wd = WebDriver(session)
    try:
        wd.switch_to_page("index")
        before = wd.execute("return [window.__CV_HTTP__, window.__CV_API_KEY__, window.__CV_ADMIN_KEY__]")
        status, reset = wd.invoke("reset_node_data")
        check_eq(status, "ok", f"reset_node_data ({reset})")
        check_eq(list(reset), ["http", "adminKey", "tenantKey"], "reset answer keys")
        after = [reset["http"], reset["tenantKey"], reset["adminKey"]]
        check(after[2] and after[2] != before[2], f"a new admin key after the reset ({after}, {before})")
        check_eq(list(server_keys(session)), after, "the reset's answer matches the server's files")

        reload_page(wd, "index")
        check_eq(wd.execute("return [window.__CV_HTTP__, window.__CV_API_KEY__, window.__CV_ADMIN_KEY__]"),
                 after, "globals of the reloaded console")
        wd.switch_to_page("bubble")
        check_eq(wd.execute("return [window.__CV_HTTP__, window.__CV_API_KEY__, window.__CV_ADMIN_KEY__]"),
                 after, "globals of the task ball")
    finally:
        wd.quit()


def fatal_setup(session):
    """A start-up that fails ends the shell with its message and takes along the server child
    started beside it: when the setup hook fails, and when the display cannot be opened while the
    server is still being found."""
    # A regular file where the runtime folder should be: the tray icon cannot be stored for the
    # indicator.
    runtime = os.path.join(session.root, "runtime-is-a-file")
    with open(runtime, "w") as f:
        f.write("x")
    env = {k: v for k, v in session.env.items() if k != "WAYLAND_DISPLAY"}
    cases = (("the setup hook", dict(env, XDG_RUNTIME_DIR=runtime), "Failed to setup app: tray icon image: "),
             ("no display", dict(env, DISPLAY=":4242"), "error while building the Corvane desktop app: "))
    node = os.path.realpath(session.env["CORVANE_NODE_BIN"])
    for name, case_env, message in cases:
        log_before = len(session.shell_log())
        try:
            shell = subprocess.run([session.shell], env=case_env, capture_output=True, timeout=120)
        except subprocess.TimeoutExpired:
            raise Failure(f"{name}: the shell did not stop") from None
        left = pids_running(node)
        stderr = shell.stderr.decode(errors="replace")
        check("local node ready (shell child)" in session.shell_log()[log_before:],
              f"{name}: a server child was started first")
        check(message in stderr, f"{name}: the fatal message ({stderr[-300:]!r})")
        check(shell.returncode != 0, f"{name}: a failed start-up ends with a failure status")
        check_eq(left, [], f"{name}: server processes left running")


SCENARIOS = {
    "node_reset": node_reset,
    "fatal_setup": fatal_setup,
    "page_bridge": page_bridge,
    "windows_and_tray": windows_and_tray,
    "tray_quit": tray_quit,
    "ball_follows_pages": ball_follows_pages,
}

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv))
