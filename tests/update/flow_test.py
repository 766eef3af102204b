#!/usr/bin/python3
"""Update flow through the real commands: check, download with resume, install over a test
AppImage and restart into it, against the loopback release feed.

usage: flow_test.py <update_driver> <feed.py>
"""
import base64
import hashlib
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

DRIVER = FEED = None
MANIFEST = "/downloads/corvane/desktop/latest.json"
UA = "Corvane-Desktop/0.3.23"


def b64_file(path):
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


class Flow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="cv-update-flow-")
        cls.root = os.path.join(cls.tmp, "root")
        cls.state = os.path.join(cls.tmp, "feed")
        os.makedirs(os.path.join(cls.root, "pkg"))
        cls.feed = subprocess.Popen(["/usr/bin/python3", FEED, "--root", cls.root, "--state", cls.state,
                                     "--stall-seconds", "120"])
        ports = os.path.join(cls.state, "ports.json")
        deadline = time.time() + 30
        while not os.path.exists(ports):
            if time.time() > deadline or cls.feed.poll() is not None:
                raise RuntimeError("feed did not start")
            time.sleep(0.05)
        with open(ports) as f:
            cls.ports = json.load(f)
        keys = os.path.join(cls.tmp, "keys")
        os.makedirs(keys)
        cls.pub, sec = os.path.join(keys, "k.pub"), os.path.join(keys, "k.key")
        subprocess.run(["minisign", "-G", "-W", "-p", cls.pub, "-s", sec], check=True, capture_output=True)
        cls.pubkey = b64_file(cls.pub)
        # The new "AppImage": a script that records how it was started, padded to a useful size.
        cls.package = os.path.join(cls.root, "pkg", "Corvane-0.3.24.AppImage")
        with open(cls.package, "wb") as f:
            f.write(b'#!/bin/sh\nprintf "%s\\n" "$0" "$@" > "$CV_FLOW_PROOF"\nexit 0\n')
            f.write(b"#" + os.urandom(1 << 20).hex().encode() + b"\n")
        subprocess.run(["minisign", "-S", "-s", sec, "-m", cls.package], check=True, capture_output=True)
        with open(cls.package, "rb") as f:
            cls.package_sha = hashlib.sha256(f.read()).hexdigest()
        arch = platform.machine()
        manifest = {"version": "0.3.24", "notes": "新版本", "pub_date": "2026-12-01T00:00:00Z",
                    "platforms": {"linux-%s-appimage" % arch: {
                        "url": "https://127.0.0.1:%d/pkg/Corvane-0.3.24.AppImage" % cls.ports["https"],
                        "signature": b64_file(cls.package + ".minisig")}}}
        with open(cls.manifest_path(), "w", encoding="utf-8") as f:
            json.dump(manifest, f, ensure_ascii=False)

    @classmethod
    def manifest_path(cls):
        path = os.path.join(cls.root, MANIFEST.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return path

    @classmethod
    def tearDownClass(cls):
        cls.feed.terminate()
        cls.feed.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(dir=self.tmp)
        self.app = os.path.join(self.home, "apps", "Corvane.AppImage")
        os.makedirs(os.path.dirname(self.app))
        with open(self.app, "w") as f:
            f.write("#!/bin/sh\necho old\n")
        os.chmod(self.app, 0o750)
        self.proof = os.path.join(self.home, "proof")
        for name in ("requests.jsonl", "faults.json"):
            try:
                os.remove(os.path.join(self.state, name))
            except FileNotFoundError:
                pass

    def cache(self):
        return os.path.join(self.home, "state", "update")

    def driver(self, what, appimage=True):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "CORVANE_STATE_DIR": os.path.join(self.home, "state"), "SSL_CERT_FILE": self.ports["ca"],
               "CV_FLOW_PROOF": self.proof}
        # In the sanitizer configuration the driver's reports must land with the others.
        env.update({k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "G_SLICE", "G_DEBUG")})
        if appimage:
            env["APPIMAGE"] = self.app
        endpoint = "https://127.0.0.1:%d%s" % (self.ports["https"], MANIFEST)
        out = subprocess.run([DRIVER, what, endpoint, self.pubkey], env=env, capture_output=True, timeout=120,
                             text=True)
        self.stderr = out.stderr
        return out.returncode, out.stdout.splitlines()

    def faults(self, faults):
        with open(os.path.join(self.state, "faults.json"), "w") as f:
            json.dump(faults, f)

    def requests(self):
        try:
            with open(os.path.join(self.state, "requests.jsonl")) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def package_requests(self):
        return [r for r in self.requests() if r["path"].startswith("/pkg/")]

    def events(self, lines):
        return [json.loads(l.split(" ", 2)[2]) for l in lines if l.startswith("event cv://update-progress ")]

    def assert_old_app(self):
        with open(self.app) as f:
            self.assertEqual(f.read(), "#!/bin/sh\necho old\n")
        self.assertFalse(os.path.exists(self.proof))

    def test_check_download_resume_install_restart(self):
        rc, lines = self.driver("check")
        self.assertEqual(rc, 0, (lines, self.stderr))
        self.assertEqual(lines, ['reply ok {"version":"0.3.24","notes":"新版本"}'])

        # A partial file from an earlier run is resumed with a range request.
        os.makedirs(self.cache())
        with open(self.package, "rb") as src, open(os.path.join(self.cache(), "0.3.24.part"), "wb") as dst:
            dst.write(src.read(300000))
        rc, lines = self.driver("download")
        self.assertEqual(rc, 0, lines)
        self.assertEqual(lines[-1], "reply ok null")
        events = self.events(lines)
        size = os.path.getsize(self.package)
        self.assertEqual(events[0], {"version": "0.3.24", "phase": "downloading", "downloaded": 0, "total": None})
        self.assertEqual(list(events[0].keys()), ["version", "phase", "downloaded", "total"])
        self.assertEqual(events[1]["downloaded"], 300000)
        self.assertEqual(events[-1], {"version": "0.3.24", "phase": "downloaded", "downloaded": size, "total": size})
        reqs = self.package_requests()
        self.assertEqual(len(reqs), 1)
        self.assertEqual(reqs[0]["range"], "bytes=300000-")
        self.assertEqual(reqs[0]["user_agent"], UA)
        self.assertTrue(all(r["user_agent"] == UA for r in self.requests()))
        self.assertTrue(os.path.exists(os.path.join(self.cache(), "0.3.24.ready")))

        rc, lines = self.driver("install")
        self.assertEqual(rc, 0, lines)
        # The process became the new file: no answer, the exit steps ran first.
        self.assertIn("exit-steps-and-release", lines)
        self.assertFalse(any(l.startswith("reply") for l in lines), lines)
        events = self.events(lines)
        self.assertEqual(events[-1], {"version": "0.3.24", "phase": "installing", "downloaded": size, "total": size})
        with open(self.app, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), self.package_sha)
        self.assertEqual(os.stat(self.app).st_mode & 0o7777, 0o750)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.app))), ["Corvane.AppImage"])
        with open(self.proof) as f:
            started = f.read().splitlines()
        self.assertEqual(started[0], os.path.realpath(self.app))
        self.assertEqual(started[1], "install")
        with open(os.path.join(self.home, "state", "pending-update.json")) as f:
            marker = f.read()
        self.assertRegex(marker, r'^\{\n  "version": "0\.3\.24",\n  "exe": ".*update_driver",\n  "at": \d+\n\}$')
        self.assertFalse(os.path.exists(os.path.join(self.cache(), "0.3.24.ready")))

    def test_download_then_install_in_one_process_uses_held_package(self):
        rc, lines = self.driver("download-install")
        self.assertEqual(rc, 0, lines)
        self.assertEqual(len(self.package_requests()), 1)
        installs = [e for e in self.events(lines) if e["phase"] == "installing"]
        self.assertEqual(len(installs), 1)
        self.assertTrue(os.path.exists(self.proof))

    def test_bad_input_installs_nothing(self):
        size = os.path.getsize(self.package)
        cases = [
            ("tampered package", {"/pkg/Corvane-0.3.24.AppImage": ["flip", "flip"]},
             "reply error 更新包签名校验失败：The signature verification failed", False),
            ("server keeps failing", {"/pkg/Corvane-0.3.24.AppImage": ["503", "503"]},
             "reply error 下载失败：HTTP 503 Service Unavailable", False),
            # A body that breaks off stays for the next call: short of its size it is incomplete,
            # without a size it is an interrupted download.
            ("short body", {"/pkg/Corvane-0.3.24.AppImage": ["short", "short"]},
             "reply error 下载不完整（%d/%d 字节），下次继续" % (size // 2 + (size - size // 2) // 2, size), True),
            ("chunked body without size, cut", {"/pkg/Corvane-0.3.24.AppImage": ["chunked_cut", "chunked_cut"]},
             "reply error 下载中断：", True),
        ]
        for name, faults, reply, part_left in cases:
            with self.subTest(name):
                shutil.rmtree(self.cache(), ignore_errors=True)
                self.faults(faults)
                rc, lines = self.driver("install")
                self.assertEqual(rc, 1, lines)
                if part_left:
                    self.assertTrue(lines[-1].startswith(reply), lines[-1])
                else:
                    self.assertEqual(lines[-1], reply)
                self.assertNotIn("exit-steps-and-release", lines)
                self.assert_old_app()
                self.assertFalse(os.path.exists(os.path.join(self.home, "state", "pending-update.json")))
                left = sorted(os.listdir(self.cache()))
                self.assertEqual(left, ["0.3.24.part"] if part_left else [])

    def test_not_in_an_appimage(self):
        rc, lines = self.driver("install", appimage=False)
        self.assertEqual(rc, 1, lines)
        self.assertEqual(lines[-1], "reply error 更新清单没有平台条目 linux-%s" % platform.machine())
        self.assert_old_app()
        rc, lines = self.driver("check", appimage=False)
        self.assertEqual(lines, ["reply ok null"])


if __name__ == "__main__":
    DRIVER, FEED = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
