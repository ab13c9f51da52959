#!/usr/bin/env python3
"""A run stopped at the moments a stop can come, other than in the middle of
a passage (the lane test's): during the build of scripts/run, during the run
folder's preparation, in the last seconds while the lane stops its terminal
after the last passage, and by the end of the lane's parent. Each ends with
128 + the signal (130 for a Ctrl-C, 143 for SIGTERM, 129 for SIGHUP), leaves
nothing running and nothing half-made, and a run that got as far as the lane
prints its summary and writes its report. And a passage that does not end: the
run ends at once, as after a stop, with its finding (code 1)."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tst_lane import ROOT, BUILD, LINE, check, failures, none_left, nothing_left, processes_of, with_word, lane_env  # noqa: E402

RUN_LIMIT = 170  # seconds for one run
CONDITION_LIMIT = 120  # seconds to wait for the moment of a stop
SUMMARY = re.compile(r"^summary ((?:\w+=\S+ ?)+)$", re.M)


def environment():
    return lane_env()


def start(args, env=None):
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                            text=True, env=env or environment())


def send(proc, number, target):
    if target == "group":
        os.killpg(proc.pid, number)
    else:
        os.kill(proc.pid, number)


def finish(proc, what):
    try:
        out, _ = proc.communicate(timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        check(False, "%s did not end within %d s" % (what, RUN_LIMIT))
    return out


def wait_for(condition, what):
    deadline = time.monotonic() + CONDITION_LIMIT
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.01)
    check(False, "%s: never came" % what)
    return None


def named(group, name):
    """Pids of the group's (or session's) processes running the program `name`."""
    return [pid for pid in processes_of(group) if program_of(pid) == name]


LAUNCHERS = ("setsid", "env")  # what a step runs through before its own program


def program_of(pid):
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        return None


def ignores(pid, number):
    """Whether the process `pid` ignores the signal `number` (False once gone)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigIgn:"):
                    return bool(int(line.split()[1], 16) >> (number - 1) & 1)
    except OSError:
        pass
    return False


def build_stopped(work):
    """scripts/run stopped during its build: the build's processes (in a
    group of their own) get the signal and are waited for; one line, the
    signal's code, no compiler or build tool left. A Ctrl-C during the
    configure is not lost: the build's first step, started in the background,
    would ignore it."""
    # (signal, to whom, the moment: the build's script at work, or its configure)
    cases = [(signal.SIGTERM, "script", "build"), (signal.SIGHUP, "script", "build"),
             (signal.SIGINT, "group", "build"), (signal.SIGINT, "group", "configure")]
    for number, target, moment in cases:
        name = signal.Signals(number).name
        what = "scripts/run, %s to the %s during the %s" % (name, target, moment)
        build = os.path.join(work, "build-%s-%s-%s" % (name, target, moment))
        env = dict(environment(), BUILD_DIR=build, RUN_DIR=os.path.join(build, "lane"), JOBS="1")
        proc = start([os.path.join(ROOT, "scripts", "run"), "--trucks", "1"], env)
        # The build is under way once its script works on its folder (the
        # script's own look at the folder's path comes before its stop is set);
        # its configure, once cmake is asked to make the folder.
        words = ("scripts/build",) if moment == "build" else ("cmake", "-G")
        # The step's own processes, once the launchers before them are gone:
        # a signal they ignore would leave the build running to its end.
        found = wait_for(lambda: [pid for pid in with_word(build, *words) if program_of(pid) not in LAUNCHERS],
                         what + ", the " + moment)
        deaf = [pid for pid in found or [] if ignores(pid, number)]
        check(not deaf, "%s: the %s ignores %s: %s" % (what, moment, name, deaf))
        send(proc, number, target)
        out = finish(proc, what)
        lines = out.splitlines()
        check(proc.returncode == 128 + number, "%s: exit code %s, not %d" % (what, proc.returncode, 128 + number))
        check(lines and lines[-1] == "run: the build was stopped (%s)" % name, "%s: the last line is %r"
              % (what, lines[-1:]))
        check(sum(1 for l in lines if l.startswith("run: ")) == 1, "%s: not one line of the script's" % what)
        none_left(lambda: with_word(build), what + ": the build goes on: %s")
        nothing_left(proc.pid, what)


def preparation_stopped(work):
    """run-lane stopped while it makes the run folder's test certificates:
    the signal's code, one line, no certificate folder half-made, nothing of
    the preparation left; the next run makes them whole."""
    cases = [(signal.SIGTERM, "script"), (signal.SIGINT, "group")]
    for number, target in cases:
        name = signal.Signals(number).name
        what = "run-lane, %s to the %s during the preparation" % (name, target)
        run_dir = os.path.join(work, "prepare-%s" % name)
        proc = start([os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir, "--trucks", "1"])
        wait_for(lambda: named(proc.pid, "openssl"), what + ", openssl")
        send(proc, number, target)
        out = finish(proc, what)
        check(proc.returncode == 128 + number, "%s: exit code %s, not %d" % (what, proc.returncode, 128 + number))
        check(out.splitlines() == ["run-lane: stopped (%s) before the lane started" % name],
              "%s: the output is %r" % (what, out))
        certs = os.path.join(run_dir, "certs")
        check(not os.path.exists(certs), "%s: certs/ made: %s" % (what, os.path.exists(certs) and os.listdir(certs)))
        check(not [f for f in os.listdir(run_dir) if f.startswith(".prepare")], "%s: the preparation's folder is "
              "left: %s" % (what, os.listdir(run_dir)))
        nothing_left(proc.pid, what)
    # The next run on the folder makes the certificates, whole.
    out = subprocess.run([os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir, "--trucks", "0", "--check"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    check(out.returncode == 0 and os.path.getsize(os.path.join(run_dir, "certs", "client.crt")) > 0,
          "the preparation after the stop: %s %r" % (out.returncode, out.stdout))


def last_seconds(work):
    """A stop while the lane stops its terminal after the last passage (held
    at that moment: the terminal is paused until the stop is sent): the
    passage's line stands, a stopping line follows it, then the summary, and
    the run ends with the signal's code; the report says the same."""
    for number in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        name = signal.Signals(number).name
        what = "%s in the last seconds" % name
        run_dir = os.path.join(work, "last-%s" % name)
        report = os.path.join(work, "last-%s.json" % name)
        proc = start([os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir, "--trucks", "1", "--seed", "20",
                      "--pace", "200", "--passage-timeout", "60", "--tx-wait", "15000", "--report", report])
        out = []
        deadline = time.monotonic() + RUN_LIMIT
        for line in proc.stdout:
            out.append(line)
            if LINE.match(line.rstrip("\n")) or time.monotonic() > deadline:
                break
        terminals = named(proc.pid, "vexa-terminal-ui")
        if not check(len(terminals) == 1, "%s: terminals %s after the passage" % (what, terminals)):
            os.killpg(proc.pid, signal.SIGKILL)
            finish(proc, what)
            continue
        # Paused, the terminal holds the lane in its stop: the lane's SIGTERM to it waits.
        os.kill(terminals[0], signal.SIGSTOP)

        def asked_to_quit():
            with open(os.path.join(run_dir, "terminal.log"), errors="replace") as f:
                if "SIGTERM received : exiting" in f.read():
                    return True  # asked before it was paused
            try:
                with open("/proc/%d/status" % terminals[0]) as f:
                    status = f.read()
            except OSError:
                return True  # it had quit before it could be paused
            pending = [int(v, 16) for v in re.findall(r"^(?:SigPnd|ShdPnd):\s*([0-9a-f]+)$", status, re.M)]
            return any(p & (1 << (signal.SIGTERM - 1)) for p in pending)

        wait_for(asked_to_quit, what + ", the terminal asked to quit")
        os.killpg(proc.pid, number)
        os.kill(terminals[0], signal.SIGCONT)
        rest = finish(proc, what)
        text = "".join(out) + rest
        print(text, flush=True)
        check(proc.returncode == 128 + number, "%s: exit code %s, not %d" % (what, proc.returncode, 128 + number))
        lines = text.splitlines()
        passage = next((i for i, l in enumerate(lines) if LINE.match(l)), None)
        stopping = next((i for i, l in enumerate(lines) if l.startswith("lane: stopping (")), None)
        summary = next((i for i, l in enumerate(lines) if l.startswith("summary ")), None)
        check(passage is not None and "outcome=passed" in lines[passage], "%s: the passage's line is not the one "
              "that ran: %s" % (what, lines[passage] if passage is not None else None))
        check(passage is not None and stopping is not None and summary is not None and passage < stopping < summary,
              "%s: not the passage, a stopping line and the summary in that order" % what)
        check(sum(1 for l in lines if LINE.match(l)) == 1, "%s: more than the one passage line" % what)
        if check(os.path.exists(report), "%s: no report" % what):
            with open(report) as f:
                data = json.load(f)
            check(data.get("exitCode") == 128 + number, "%s: the report's exit code %s" % (what, data.get("exitCode")))
        nothing_left(proc.pid, what)


def parent_gone(work):
    """The script that started the lane killed outright in the middle of a
    passage: the lane stops as after a SIGTERM, its terminal asked to quit,
    its summary printed and its report written; nothing is left."""
    what = "the lane's parent killed"
    run_dir = os.path.join(work, "orphan")
    report = os.path.join(work, "orphan.json")
    proc = start([os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir, "--trucks", "0", "--seed", "22",
                  "--pace", "200", "--passage-timeout", "60", "--report", report])
    wait_for(lambda: os.path.exists(os.path.join(run_dir, "terminal.log"))
             and "Open passage record kept" in open(os.path.join(run_dir, "terminal.log"), errors="replace").read(),
             what + ", a passage under way")
    os.kill(proc.pid, signal.SIGKILL)
    text = finish(proc, what)
    print(text, flush=True)
    # The lane writes to the same output: it is read to its end, the lane's end.
    check(SUMMARY.search(text), "%s: no summary" % what)
    check(re.search(r"^passage .* outcome=cut .*reason=terminated ", text, re.M), "%s: no cut passage" % what)
    if check(os.path.exists(report), "%s: no report" % what):
        with open(report) as f:
            data = json.load(f)
        check(data.get("exitCode") == 128 + signal.SIGTERM, "%s: the report's exit code %s" % (what, data.get("exitCode")))
        check(data["processes"].get("graceKills") == 0, "%s: the terminal was killed after its grace" % what)
    # (Without a display of its own the lane's virtual one goes with the script.)
    if os.environ.get("DISPLAY"):
        with open(os.path.join(run_dir, "terminal.log"), errors="replace") as f:
            check("SIGTERM received : exiting" in f.read(), "%s: the terminal was not asked to quit" % what)
    nothing_left(proc.pid, what)


def stuck(work):
    """A passage that does not end (the driver takes longer than the passage
    time-out to press the button): its line says stuck, the run stops at once
    as after any stop (its terminal asked to quit, the summary, the report),
    and ends with code 1, long before the next truck would have come."""
    what = "a stuck passage"
    run_dir = os.path.join(work, "stuck")
    report = os.path.join(work, "stuck.json")
    args = [os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir, "--trucks", "3", "--seed", "20",
            "--pace", "600000", "--passage-timeout", "5", "--report", report]
    started = time.monotonic()
    proc = start(args)
    out = finish(proc, what)
    took = time.monotonic() - started
    print(out, "%s: %.1f s" % (what, took), flush=True)
    check(proc.returncode == 1, "%s: exit code %s, not 1" % (what, proc.returncode))
    lines = [l for l in out.splitlines() if LINE.match(l)]
    check(len(lines) == 1 and "outcome=stuck" in lines[0], "%s: passage lines %s" % (what, lines))
    check(re.search(r"^lane: stopping \(passage 1 stuck\)$", out, re.M), "%s: no stopping line" % what)
    m = SUMMARY.search(out)
    check(m and " passages=1 " in m.group(0) and " stuck=1 " in m.group(0), "%s: the summary %s"
          % (what, m.group(0) if m else None))
    if check(os.path.exists(report), "%s: no report" % what):
        with open(report) as f:
            data = json.load(f)
        check(data.get("exitCode") == 1 and data["outcomes"] == {"stuck": 1}, "%s: the report: exit code %s, %s"
              % (what, data.get("exitCode"), data.get("outcomes")))
    with open(os.path.join(run_dir, "terminal.log"), errors="replace") as f:
        check("SIGTERM received : exiting" in f.read(), "%s: the terminal was not asked to quit" % what)
    nothing_left(proc.pid, what)


def main():
    only = sys.argv[2:]
    with tempfile.TemporaryDirectory(prefix="vt-stops-") as work:
        for case in (stuck, last_seconds, parent_gone, preparation_stopped):
            if not only or case.__name__ in only:
                case(work)
        if shutil.which("setsid") and (not only or "build_stopped" in only):
            build_stopped(work)
    print("stops test: %s" % ("FAILED" if failures else "OK"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
