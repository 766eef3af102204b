#!/usr/bin/python3
"""The unit table against systemd's own reading of each unit.

unit_table.json holds hand-written units, what systemd made of each ("systemd": load state, the
ExecStart= command lines, the working folder, the environment) and what the shell takes from it
("shell"). The unit tests compare the shell's reader with the "systemd" values; this script checks
those values against the systemd installed here, or writes them afresh:

    sudo tests/service/unit_table.py            # compare, print the rows that differ
    sudo tests/service/unit_table.py --write    # take systemd's values into the table

systemd runs as "nobody" with `--test --user`, the unit in a folder named by SYSTEMD_UNIT_PATH
beside a t.target that wants it; the environment below is the one the unit tests set.
"""
import json
import os
import pwd
import shutil
import subprocess
import sys

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "unit_table.json")
UNIT_DIR = "/tmp/cv-unit-table"
HOME = "/home/tester"
ENV = {
    "HOME": HOME,
    "XDG_CONFIG_HOME": HOME + "/.config",
    "XDG_RUNTIME_DIR": UNIT_DIR + "/run",
    "SYSTEMD_UNIT_PATH": UNIT_DIR,
    "PATH": "/usr/bin:/bin",
}


def command_line(s):
    """The words of systemd's "Command Line:" text (its shell-like quoting)."""
    words, i = [], 0
    while i < len(s):
        if s[i] == " ":
            i += 1
            continue
        w = b""
        while i < len(s) and s[i] != " ":
            if s[i] != '"':
                w += s[i].encode()
                i += 1
                continue
            i += 1
            while s[i] != '"':
                if s[i] == "\\":
                    n = s[i + 1]
                    if n in "01234567":
                        w += bytes([int(s[i + 1:i + 4], 8)])
                        i += 4
                        continue
                    w += {"a": b"\a", "b": b"\b", "f": b"\f", "n": b"\n", "r": b"\r", "t": b"\t",
                          "v": b"\v"}.get(n, n.encode())
                    i += 2
                else:
                    w += s[i].encode()
                    i += 1
            i += 1
        words.append(w.decode())
    return words


def observe(unit):
    shutil.rmtree(UNIT_DIR, ignore_errors=True)
    os.makedirs(UNIT_DIR + "/run")
    nobody = pwd.getpwnam("nobody")
    os.chown(UNIT_DIR + "/run", nobody.pw_uid, nobody.pw_gid)
    os.chmod(UNIT_DIR + "/run", 0o700)
    os.chmod(UNIT_DIR, 0o755)
    with open(UNIT_DIR + "/t.target", "w") as f:
        f.write("[Unit]\nWants=corvane.service\n")
    with open(UNIT_DIR + "/corvane.service", "w", encoding="utf-8", newline="", errors="surrogateescape") as f:
        f.write(unit)
    for name in ("t.target", "corvane.service"):
        os.chmod(os.path.join(UNIT_DIR, name), 0o644)
    r = subprocess.run(["runuser", "-u", "nobody", "--", "env", "-i", *[f"{k}={v}" for k, v in ENV.items()],
                        "/lib/systemd/systemd", "--test", "--user", "--unit=t.target", "--no-pager"],
                       capture_output=True, text=True, errors="surrogateescape")
    got = {"load": None, "exec": [], "wd": None, "env": []}
    inside, section = False, None
    for line in r.stdout.splitlines():
        if line.startswith("\t-> Unit "):
            inside = line == "\t-> Unit corvane.service:"
            continue
        if not inside:
            continue
        text = line.strip()
        if line.startswith("\t\t-> "):
            section = text[3:].rstrip(":")
        elif line.startswith("\t\t") and not line.startswith("\t\t\t"):
            section = None
        if text.startswith("Unit Load State: "):
            got["load"] = text[len("Unit Load State: "):]
        elif text.startswith("WorkingDirectory: ") and section is None:
            got["wd"] = line.split(": ", 1)[1]
        elif text.startswith("Environment: ") and section is None:
            got["env"].append(line.split(": ", 1)[1])
        elif text.startswith("Command Line: ") and section == "ExecStart":
            got["exec"].append(command_line(line.split(": ", 1)[1]))
    if got["load"] != "loaded":
        got = {"load": got["load"]}
    return got


def main():
    if os.geteuid() != 0 or not os.path.exists("/lib/systemd/systemd"):
        print("needs root and /lib/systemd/systemd", file=sys.stderr)
        return 77
    write = "--write" in sys.argv
    with open(TABLE, encoding="utf-8") as f:
        rows = json.load(f)
    differ = 0
    for row in rows:
        seen = observe(row["unit"])
        if write:
            row["systemd"] = seen
        elif seen != row.get("systemd"):
            differ += 1
            print(f"{row['name']}:\n  table   {row.get('systemd')}\n  systemd {seen}")
    if write:
        with open(TABLE, "w", encoding="utf-8") as f:
            json.dump(rows, f, ensure_ascii=False, indent=1)
            f.write("\n")
    print(f"{len(rows) - differ} of {len(rows)} rows as systemd reads them")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
