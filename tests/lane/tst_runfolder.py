#!/usr/bin/env python3
"""One lane per run folder, one terminal per store. A second scripts/run-lane
on the folder of a lane that runs ends at once with one line naming the lane
that holds the folder, having prepared and written nothing there (the first
one's gui.conf, certificates, identity files and records as they were); the
first lane drives on. After the first lane and its terminal are killed
outright (SIGKILL, as a power loss ends them), the next run-lane on the folder
goes on at once."""

import hashlib
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tst_lane import ROOT, BUILD, LINE, SANITIZER, check, failures, nothing_left, run_in_own_group, lane_env  # noqa: E402

RUN_LIMIT = 170  # seconds for one lane
REFUSAL = re.compile(r"^vexa-lane: the run folder (\S+) is in use by the lane of process (\d+) \(lock \S+\)$")


def environment():
    env = lane_env()
    return env


def lane_args(run_dir, trucks, seed):
    return [os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir, "--trucks", str(trucks), "--seed", str(seed),
            "--pace", "200", "--passage-timeout", "60"]


def snapshot(run_dir):
    """What a second lane must not touch: each file's content and time, and the store's records."""
    files = {}
    for sub in ("gui.conf", "certs", "ids", "vexa-terminal-ui"):
        path = os.path.join(run_dir, sub)
        paths = [path] if os.path.isfile(path) else [os.path.join(path, f) for f in sorted(os.listdir(path))]
        for p in paths:
            with open(p, "rb") as f:
                files[os.path.relpath(p, run_dir)] = (hashlib.sha256(f.read()).hexdigest(), os.stat(p).st_mtime_ns)
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(run_dir, "terminal.db"), uri=True, timeout=5)
    try:
        records = db.execute("SELECT uuid, type, cardUid FROM Transactions ORDER BY uuid").fetchall()
    finally:
        db.close()
    return files, records


def next_passage(proc, out, what):
    deadline = time.monotonic() + RUN_LIMIT
    for line in proc.stdout:
        out.append(line)
        if LINE.match(line.rstrip("\n")):
            return True
        if time.monotonic() > deadline:
            break
    return check(False, "%s: no passage" % what)


def main():
    with tempfile.TemporaryDirectory(prefix="vt-runfolder-") as work:
        run_dir = os.path.join(work, "run")
        first = subprocess.Popen(lane_args(run_dir, 0, 41), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 start_new_session=True, text=True, env=environment())
        out = []
        try:
            if not next_passage(first, out, "first lane"):
                return 1
            before = snapshot(run_dir)

            # The second lane on the same folder: refused before it prepares anything.
            second, code, group = run_in_own_group(lane_args(run_dir, 1, 42), 60, "second lane", env=environment())
            lines = second.splitlines()
            check(code == 2, "second lane: exit code %s, not 2 (%s)" % (code, second.strip()))
            check(len(lines) == 1, "second lane: %d lines, not one: %r" % (len(lines), second))
            refused = REFUSAL.match(lines[0]) if lines else None
            if check(refused, "second lane: %r is not the refusal" % second.strip()):
                check(os.path.realpath(refused.group(1)) == os.path.realpath(run_dir),
                      "second lane: names %s, not the run folder" % refused.group(1))
                holder = int(refused.group(2))
                with open("/proc/%d/cmdline" % holder, "rb") as f:
                    check(b"vexa-lane" in f.read(), "second lane: process %d is not the first lane" % holder)
            nothing_left(group, "second lane")
            after = snapshot(run_dir)
            check(after[0] == before[0], "second lane: the run folder's files changed: %s" %
                  sorted(k for k in set(before[0]) | set(after[0]) if before[0].get(k) != after[0].get(k)))
            # The first lane's passages go on meanwhile: its records are kept as they were.
            check(set(before[1]) <= set(after[1]), "second lane: records changed: %s" % (set(before[1]) - set(after[1])))

            # The first drives on, and its terminal was never disturbed.
            next_passage(first, out, "first lane after the second")
        finally:
            # Killed outright, lane and terminal at once.
            os.killpg(first.pid, signal.SIGKILL)
            rest, _ = first.communicate()
            print("".join(out) + rest, flush=True)
        nothing_left(first.pid, "first lane")
        with open(os.path.join(run_dir, "terminal.log"), errors="replace") as f:
            log = f.read()
        check("in use by process" not in log, "first lane: its terminal was refused the store")
        check(not SANITIZER.search(log), "first lane: sanitizer report")

        # The next lane on the folder goes on at once, its terminal with it.
        again, code, group = run_in_own_group(lane_args(run_dir, 1, 43), RUN_LIMIT, "lane after the kill",
                                              env=environment())
        print(again, flush=True)
        check(code == 0, "lane after the kill: exit code %s" % code)
        passed = [l for l in again.splitlines() if LINE.match(l)]
        check(len(passed) == 1 and "outcome=passed" in passed[0], "lane after the kill: passages %s" % passed)
        check("in use" not in again, "lane after the kill: refused")
        nothing_left(group, "lane after the kill")
    print("run folder test: %s" % ("FAILED" if failures else "OK"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
