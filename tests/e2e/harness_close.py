"""The harness ends what its session started and nothing else: a node server
of another program (started outside the session) survives Session.close(),
while a server the session's programs left behind, orphaned, does not.
Usage (run through run-isolated.sh for an X display and a session bus):
    harness_close.py <source dir> <artefact dir>"""

import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import TIME_SCALE, Failure, Session, alive, check, wait_for  # noqa: E402

NODE = shutil.which("node") or "/usr/bin/node"
IDLE = "setInterval(() => {}, 1000)"


def session_part(source_dir, artefacts):
    """In a process of its own: a session whose program leaves a node server
    behind, orphaned as a server child is when its shell dies; then close()."""
    session = Session("/bin/true", source_dir, artefacts, window_manager=False)  # no shell needed
    try:
        starter = session.start("starter", ["/bin/sh", "-c", f'"{NODE}" -e "{IDLE}" & echo $!'])
        starter.wait()
        with open(os.path.join(artefacts, "starter.log")) as f:
            print(int(f.read().split()[0]), flush=True)
    finally:
        session.close()


def main(argv):
    source_dir, artefacts = argv[1:3]
    if len(argv) > 3:
        session_part(source_dir, artefacts)
        return 0
    other = subprocess.Popen([NODE, "-e", IDLE])
    try:
        wait_for(lambda: alive(other.pid), "the other program's server")
        part = subprocess.run([sys.executable, argv[0], source_dir, artefacts, "session"],
                              capture_output=True, text=True, timeout=120 * TIME_SCALE)
        check(part.returncode == 0, f"the session part ended with {part.returncode}: {part.stderr[-2000:]}")
        left_behind = int(part.stdout.split()[-1])
        check(not alive(left_behind), f"the node server the session's program left behind (pid {left_behind}) ended")
        time.sleep(0.5 * TIME_SCALE)  # room for a kill to land, were there one
        check(alive(other.pid), "the other program's node server survives the session's close()")
    except Failure as e:
        print(f"FAIL harness_close: {e}", file=sys.stderr)
        return 1
    finally:
        other.kill()
        other.wait()
    print("PASS harness_close")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
