"""End-to-end scenarios of the console pages and of the self-update in the
real shell. Usage (see run-isolated.sh):
    console_update_scenarios.py <scenario> <shell binary> <source dir> <artefact dir> [<key dir>]

"update_flow" needs the shell built by build-update-shell.sh (its manifest
address is the loopback feed at 127.0.0.1:18443) and that build's key folder."""

import base64
import json
import os
import platform
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (MAIN_TITLE, PY, Failure, WebDriver, alive, check, check_eq, run_scenarios,  # noqa: E402
                     wait_for, wm_close, x_mapped)
from scenarios import server_child, server_keys, shell_pid  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins", "release-feed"))
from feed import pipe  # noqa: E402

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
GLOBALS = "return [window.__CV_HTTP__, window.__CV_API_KEY__, window.__CV_ADMIN_KEY__]"


# --- element look-ups and real clicks through WebDriver -------------------


def find(wd, css):
    """The element for a CSS selector, waiting until the page has rendered it."""
    def look():
        try:
            found = wd._call("POST", wd.s("/element"), {"using": "css selector", "value": css})
        except Failure:
            return None
        return found[ELEMENT]
    return wait_for(look, f"an element {css}", timeout=20)


def click(wd, css):
    wd._call("POST", wd.s(f"/element/{find(wd, css)}/click"), {})


def wait_loaded(wd):
    wait_for(lambda: wd.execute("return document.readyState") == "complete", "the page loaded")


# --- the console and the task ball -----------------------------------------


def portal_smoke(session):
    """The console in the shell: its globals and desktop look, the task ball
    opening the workspace in the main window, and a data reset from the debug
    tools that leaves the reloaded console with the new keys."""
    wd = WebDriver(session)
    try:
        wd.switch_to_page("index")
        wait_loaded(wd)
        find(wd, "[data-testid=version-badge]")  # the console has rendered

        http, tenant, admin = server_keys(session)
        check_eq(wd.execute("return [window.__CV_HTTP__, window.__CV_API_KEY__, window.__CV_ADMIN_KEY__,"
                            " window.__CV_MODE__, window.__CV_PLATFORM__,"
                            " typeof window.__CV_SHELL__.core.invoke, typeof window.__CV_SHELL__.event.listen]"),
                 [http, tenant, admin, "desktop", "linux", "function", "function"], "page globals")
        look = wd.execute("const r = document.documentElement;"
                          "return [document.title, r.classList.contains('is-desktop'),"
                          " r.classList.contains('is-macos'), r.classList.contains('is-windows'), r.dataset.desktop]")
        check_eq(look, ["Corvane", True, False, False, "1"], "console title and desktop classes")
        check_eq(wd.execute("return document.querySelector('iframe.cv-inpage-ball')"), None,
                 "the in-page ball, which the task ball window replaces")
        check_eq(wd.execute("return location.hash"), "", "the console starts at its root")

        # The task ball opens the workspace in the hidden main window.
        wait_for(lambda: x_mapped(MAIN_TITLE), "the main window on screen")
        wm_close(MAIN_TITLE)
        wait_for(lambda: not x_mapped(MAIN_TITLE), "the main window hidden")
        wd.switch_to_page("bubble")
        wait_loaded(wd)
        wd.screenshot(os.path.join(session.artefacts, "task-ball.png"))
        click(wd, "button.bubble-ball")
        wait_for(lambda: x_mapped(MAIN_TITLE), "the main window shown by the task ball")
        wd.switch_to_page("index")
        wait_for(lambda: wd.execute("return location.hash") == "#/workspace", "the console at #/workspace")
        find(wd, "[data-view=workspace]")
        shot = os.path.join(session.artefacts, "console.png")
        wd.screenshot(shot)
        check(os.path.getsize(shot) > 1000, "a screenshot of the console")

        # Debug tools: five taps on the version badge open them, then reset. The taps count only within
        # two seconds, which five WebDriver round trips can outlast on a loaded machine: they go in one
        # script, as fast as a person taps.
        wd.execute("const badge = document.querySelector('[data-testid=version-badge]');"
                   "for (let i = 0; i < 5; i++) badge.click();")
        find(wd, "[data-testid=debug-tools]")
        wd.execute("window.__beforeReset = true;")
        click(wd, "[data-testid=debug-reset]")
        click(wd, "[data-testid=reset-go]")

        def reloaded():
            return wd.execute("return window.__beforeReset === undefined && document.readyState === 'complete'")
        wait_for(reloaded, "the console reloaded after the reset", timeout=90)
        after = list(server_keys(session))
        check(after[2] != admin and after[1] != tenant, f"new keys on the server ({after})")
        check_eq(wd.execute(GLOBALS), after, "globals of the console reloaded after the reset")
        check_eq(wd.execute("return [location.hash, localStorage.getItem('corvane.debug')]"), ["", None],
                 "the console back at its root with its own stored keys cleared")
        wd.switch_to_page("bubble")
        check_eq(wd.execute(GLOBALS), after, "globals of the task ball after the reset")
    finally:
        wd.quit()


# --- the self-update ---------------------------------------------------------

FEED_PORT = 18443  # fixed in the update build's manifest address
MANIFEST = "downloads/corvane/desktop/latest.json"
NEW_VERSION = "0.3.24"
USER_AGENT = "Corvane-Desktop/0.3.23"


class Relay:
    """Forwards 127.0.0.1:port to the feed, whose own ports are chosen at random."""

    def __init__(self, port, target):
        self.target = target
        self.server = socket.create_server(("127.0.0.1", port))
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._pipe, args=(conn,), daemon=True).start()

    def _pipe(self, conn):
        try:
            upstream = socket.create_connection(("127.0.0.1", self.target))
        except OSError:
            conn.close()
            return
        try:
            pipe(conn, upstream)
        finally:
            conn.close()
            upstream.close()

    def close(self):
        self.server.close()


def b64_file(path):
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


def start_feed(session, key_dir):
    """The release feed with a signed package whose program records that it ran."""
    root = os.path.join(session.root, "feed-root")
    state = os.path.join(session.root, "feed-state")
    os.makedirs(os.path.join(root, "pkg"))
    session.start("release-feed", [PY, os.path.join(session.source_dir, "tests/standins/release-feed/feed.py"),
                                   "--root", root, "--state", state])
    ports_file = os.path.join(state, "ports.json")
    wait_for(lambda: os.path.exists(ports_file), "the release feed")
    with open(ports_file) as f:
        ports = json.load(f)

    package = os.path.join(root, "pkg", f"Corvane-{NEW_VERSION}.AppImage")
    with open(package, "wb") as f:
        f.write(b'#!/bin/sh\n{ printf "%s\\n" "$0"; for a in "$@"; do printf "%s\\n" "$a"; done; }'
                b' > "$CV_E2E_PROOF.tmp"\nmv "$CV_E2E_PROOF.tmp" "$CV_E2E_PROOF"\nexit 0\n')
        f.write(b"#" + os.urandom(1 << 20).hex().encode() + b"\n")  # a download of some length
    subprocess.run(["minisign", "-S", "-s", os.path.join(key_dir, "release.key"), "-m", package],
                   check=True, capture_output=True)
    base = f"https://127.0.0.1:{FEED_PORT}"
    manifest = {"version": NEW_VERSION, "notes": "修复与改进", "pub_date": "2026-12-01T00:00:00Z",
                "platforms": {f"linux-{platform.machine()}-appimage": {
                    "url": f"{base}/pkg/Corvane-{NEW_VERSION}.AppImage",
                    "signature": b64_file(package + ".minisig")}}}
    path = os.path.join(root, MANIFEST)
    os.makedirs(os.path.dirname(path))
    with open(path, "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False)
    return package, ports, state


def feed_requests(state):
    try:
        with open(os.path.join(state, "requests.jsonl"), encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def update_flow(session):
    """Check, download with progress events, install over the AppImage and
    restart into the installed file, from the console page."""
    key_dir = sys.argv[5]
    package, ports, feed_state = start_feed(session, key_dir)
    relay = Relay(FEED_PORT, ports["https"])

    app = os.path.join(session.root, "apps", "Corvane.AppImage")
    os.makedirs(os.path.dirname(app))
    with open(app, "w") as f:
        f.write("#!/bin/sh\necho old\n")
    os.chmod(app, 0o750)
    proof = os.path.join(session.root, "restarted")
    session.env.update({"APPIMAGE": app, "SSL_CERT_FILE": ports["ca"], "CV_E2E_PROOF": proof})
    with open(package, "rb") as f:
        package_bytes = f.read()
    size = len(package_bytes)

    wd = WebDriver(session)
    try:
        wd.switch_to_page("index")
        wait_loaded(wd)
        pid = shell_pid(session)
        child = server_child(session, pid)
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().rstrip(b"\0").split(b"\0")[1:]

        check_eq(wd.invoke("check_for_update"), ("ok", {"version": NEW_VERSION, "notes": "修复与改进"}),
                 "check_for_update")

        wd.execute_async("const done = arguments[0]; window.__progress = [];"
                         "window.__CV_SHELL__.event.listen('cv://update-progress', e => window.__progress.push(e))"
                         ".then(() => done(true), e => done(String(e)));")
        check_eq(wd.invoke("download_update"), ("ok", None), "download_update")

        def progress():
            events = json.loads(wd.execute("return JSON.stringify(window.__progress)"))
            return events if events and events[-1]["payload"]["phase"] != "downloading" else None
        events = wait_for(progress, "the end of the download's events", timeout=30)
        check(all(e["event"] == "cv://update-progress" for e in events), f"event names ({events})")
        payloads = [e["payload"] for e in events]
        check(all(list(p) == ["version", "phase", "downloaded", "total"] for p in payloads),
              f"key order of the progress events ({events})")
        check_eq(payloads[0], {"version": NEW_VERSION, "phase": "downloading", "downloaded": 0, "total": None},
                 "first progress event")
        check_eq(payloads[-1], {"version": NEW_VERSION, "phase": "downloaded", "downloaded": size, "total": size},
                 "last progress event")
        middle = payloads[1:-1]
        check(middle and all(p["phase"] == "downloading" and p["total"] == size for p in middle),
              f"progress reports with the package's size ({payloads})")
        counts = [p["downloaded"] for p in middle]
        check(counts == sorted(counts) and counts[-1] <= size, f"progress counts ({counts})")

        cache = os.path.join(session.state_dir(), "update", f"{NEW_VERSION}.ready")
        check(os.path.exists(cache), "the verified package in the update cache")

        # The call never answers when it succeeds: the shell becomes the installed file.
        wd.execute("window.__installed = null;"
                   "window.__CV_SHELL__.core.invoke('install_update', {})"
                   ".then(v => window.__installed = ['ok', v], e => window.__installed = ['err', String(e)]);")
        started = time.time()

        def restarted():
            if os.path.exists(proof):
                return True
            answer = wd.execute("return window.__installed")
            if answer is not None:
                raise Failure(f"install_update answered {answer}")
            return False
        wait_for(restarted, "the installed file started", timeout=60)
        finished = time.time()

        with open(proof, "rb") as f:
            check_eq(f.read().splitlines(), [os.path.realpath(app).encode()] + args,
                     "program and arguments of the restart")
        with open(app, "rb") as f:
            check(f.read() == package_bytes, "the AppImage holds the package's bytes")
        check_eq(os.stat(app).st_mode & 0o7777, 0o750, "the AppImage keeps its mode")
        check_eq(os.listdir(os.path.dirname(app)), ["Corvane.AppImage"], "files beside the AppImage")
        check(not os.path.exists(cache), "the verified package removed from the cache")
        wait_for(lambda: not alive(child), "the server child ended by the exit steps", timeout=10)

        with open(os.path.join(session.state_dir(), "pending-update.json"), "rb") as f:
            marker = f.read()
        at = json.loads(marker)["at"]
        check(int(started * 1000) - 1000 <= at <= int(finished * 1000) + 1000, f"marker time {at}")
        check_eq(marker, ('{\n  "version": "0.3.24",\n  "exe": ' + json.dumps(session.shell, ensure_ascii=False)
                          + ',\n  "at": ' + str(at) + "\n}").encode(), "pending-update.json")
        check(f"installing update: 0.3.23 -> 0.3.24 (install_dir=Some({json.dumps(os.path.dirname(session.shell))}))"
              in session.shell_log(), "the installation's log line")

        package_gets = [r for r in feed_requests(feed_state) if r["path"].startswith("/pkg/")]
        check_eq(len(package_gets), 1, "package downloads (the installation used the downloaded one)")
        check(all(r["user_agent"] == USER_AGENT for r in feed_requests(feed_state)), "user agent of the requests")
    finally:
        wd.quit()
        relay.close()


SCENARIOS = {
    "portal_smoke": portal_smoke,
    "update_flow": update_flow,
}

if __name__ == "__main__":
    sys.exit(run_scenarios(SCENARIOS, sys.argv))
