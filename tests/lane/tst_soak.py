#!/usr/bin/env python3
"""A short soak on this build: ten passages on each lane type over two lanes
at once, with faults injected from a fixed seed (scripts/soak). The soak checks
its own table (nothing stuck, no transaction lost or sent twice, the cards add
up, no ERROR line outside the allow-list, no sanitizer report); this test
checks that it ran, met the faults it was seeded for, and that nothing the run
started outlives it: no process of its own session and process group is left.
And a soak stopped early by its time limit, whose verdict is OK; one stopped
by a SIGHUP, and one killed outright, neither leaving a lane running."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

# The lane test's helpers: its failure list and check, the run in a group of its own and the leftover check.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tst_lane import ROOT, BUILD, check, failures, none_left, nothing_left, processes_of, run_in_own_group, with_word  # noqa: E402

RUN_LIMIT = 500  # seconds; CTest's own limit is above it and EARLY_LIMIT together
SEED = 23
TIME_LIMIT = 45  # seconds of the soak stopped early
EARLY_LIMIT = 200  # seconds for all of it


class DisplayGroups(threading.Thread):
    """The process groups of the X servers in a session, while it runs."""

    def __init__(self, session):
        super().__init__(daemon=True)
        self.session = session
        self.done = threading.Event()
        self.seen = set()

    def run(self):
        while not self.done.wait(0.5):
            for pid in processes_of(self.session):
                try:
                    if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "Xvfb":
                        self.seen.add(os.getpgid(pid))
                except OSError:
                    pass


def early_stop(work):
    """Two lanes stopped by the soak's time limit in the middle of their run:
    each terminal quits first, then its broker and the shared display; the
    verdict judges what ran, and nothing the stop caused fails it."""
    args = [os.path.join(ROOT, "scripts", "soak"), "--build", BUILD, "--work", os.path.join(work, "early"),
            "--seed", str(SEED + 1), "--passages", "100", "--lanes", "2", "--inject", "0", "--passage-timeout", "60",
            "--drain", "0", "--time-limit", str(TIME_LIMIT)]
    # Without a display the soak starts its own, which a Ctrl-C at the soak's
    # terminal (its process group) must not reach.
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    displays = []
    out, code, group = run_in_own_group(args, EARLY_LIMIT, "the soak stopped early", env,
                                        lambda g: displays.append(DisplayGroups(g)) or displays[-1])
    print(out, flush=True)
    check(code == 0, "early stop: soak exit code %s" % code)
    nothing_left(group, "the soak stopped early")
    check(displays[0].seen and group not in displays[0].seen,
          "early stop: the soak's display in process groups %s, the soak's is %d" % (sorted(displays[0].seen), group))
    check(re.search(r"^soak: seed \d+, 2 lanes, .*\(stopped early\)$", out, re.M), "early stop: not stopped early")
    check(re.search(r"^soak: OK$", out, re.M), "early stop: the soak's verdict is not OK")
    m = re.search(r"^passages (\d+), ", out, re.M)
    check(m and int(m.group(1)) >= 2, "early stop: %s passages ran" % (m.group(1) if m else "no"))


def stopped_by_signal(work):
    """The soak alone gets a SIGHUP (its window closed) in the middle of its
    run: it stops its lanes, judges what ran and ends with 129. Killed
    outright, it leaves no lane running either: each stops as after a
    SIGTERM. The lanes run in sessions of their own: they are found by their
    run folders."""
    for number in (signal.SIGHUP, signal.SIGKILL):
        name = signal.Signals(number).name
        folder = os.path.join(work, "signal-" + name)
        args = [os.path.join(ROOT, "scripts", "soak"), "--build", BUILD, "--work", folder, "--seed", str(SEED + 2),
                "--passages", "100", "--lanes", "1", "--types", "entry", "--inject", "0", "--passage-timeout", "60",
                "--drain", "0"]
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                                text=True)
        out_file = os.path.join(folder, "lane1", "entry", "lane.out")
        deadline = time.monotonic() + EARLY_LIMIT
        while time.monotonic() < deadline and proc.poll() is None:
            if os.path.exists(out_file) and "passage n=1 " in open(out_file).read():
                break
            time.sleep(0.1)
        os.kill(proc.pid, number)
        try:
            out, _ = proc.communicate(timeout=EARLY_LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
            check(False, "%s: the soak did not end" % name)
        print(out, flush=True)
        if number == signal.SIGHUP:
            check(proc.returncode == 129, "%s: soak exit code %s, not 129" % (name, proc.returncode))
            check(re.search(r"^soak: stopping \(hung up\)", out, re.M), "%s: no stopping line" % name)
            check(re.search(r"^soak: seed \d+, 1 lane, .*\(stopped early\)$", out, re.M), "%s: no table" % name)
            check(re.search(r"^soak: OK$", out, re.M), "%s: the verdict is not OK" % name)
            check(os.path.exists(os.path.join(folder, "soak.json")), "%s: no soak.json" % name)
        # Every lane ends within its own bounds: its terminal's quit, its broker.
        none_left(lambda: with_word(folder), name + ": the lanes' processes left running: %s", 60)
        if number == signal.SIGKILL:
            report = os.path.join(folder, "lane1", "entry", "report.json")
            check(os.path.exists(report), "%s: the lane wrote no report" % name)
        nothing_left(proc.pid, name)


def main():
    with tempfile.TemporaryDirectory(prefix="vt-soak-") as work:
        args = [os.path.join(ROOT, "scripts", "soak"), "--build", BUILD, "--work", work, "--seed", str(SEED),
                "--passages", "10", "--lanes", "2", "--inject", "0.5", "--passage-timeout", "60", "--drain", "0"]
        out, code, group = run_in_own_group(args, RUN_LIMIT, "the soak")
        print(out, flush=True)
        check(code == 0, "soak exit code %s" % code)
        nothing_left(group, "the soak")

        check(re.search(r"^soak: OK$", out, re.M), "the soak's table does not close with OK")
        m = re.search(r"^passages (\d+), stuck (\d+), not ready in time (\d+), cut by kills (\d+), "
                      r"transactions lost (\d+), duplicated (\d+)", out, re.M)
        if check(m, "no totals line"):
            check(int(m.group(1)) == 20, "%s passages ran, not 20" % m.group(1))
            check(m.group(2) == "0" and m.group(3) == "0" and m.group(5) == "0" and m.group(6) == "0",
                  "stuck, not ready, lost or duplicated: %s" % m.group(0))
        m = re.search(r"^faults injected: (.*) \(total (\d+)\)$", out, re.M)
        if check(m, "no faults line"):
            check(int(m.group(2)) >= 4, "only %s faults injected" % m.group(2))
        early_stop(work)
        stopped_by_signal(work)
    print("soak test: %s" % ("FAILED" if failures else "OK"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
