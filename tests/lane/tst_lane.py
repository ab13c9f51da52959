#!/usr/bin/env python3
"""Two trucks through an entry lane and two through an exit lane, started
as scripts/run starts them (scripts/run-lane on this build). Checks the
passage lines, the summary and the lane's report (the back-office
simulator's record of every transaction), that no sanitizer spoke, and that
nothing the run started outlives it: every process of its own session and
process group is gone. A refused passage and one cut by a Ctrl-C, a
SIGTERM (to the whole group, or to the wrapper script alone, as a service
manager or `timeout` sends it) or a SIGHUP (a closed terminal window) each name
the record the back office received for them. A run folder or terminal of the user's own is refused at once."""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.realpath(sys.argv[1])
TRUCKS = 2
RUN_LIMIT = 170  # seconds for one lane; the lane's own passage time-out is 60 s
LINE = re.compile(r"^passage ((?:\w+=\S+ ?)+)$")
SANITIZER = re.compile(r"ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer")
KEPT = re.compile(r"Open passage record kept : (\S+) ")
# The reason a passage cut by a stop signal gives on its line.
STOP_REASONS = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated", signal.SIGHUP: "hung_up"}

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL: " + text, flush=True)
    return condition


def state_of(stat_file):
    """The state letter in a /proc stat file, None when it is gone."""
    try:
        with open(stat_file) as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2:].split()[0]


def ending(pid):
    """Whether a process whose first thread is a zombie still has a thread
    that is ending: killed outright, its first thread is often a zombie before
    the others are gone, and the process keeps its descriptors (and the locks
    on them) until its last thread has ended."""
    try:
        tasks = os.listdir("/proc/%s/task" % pid)
    except OSError:
        return False
    return any(state_of("/proc/%s/task/%s/stat" % (pid, task)) not in (None, "Z", "X") for task in tasks)


def processes_of(group):
    """Pids whose process group or session is the run's own, until every
    thread of theirs has ended."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        state, pgrp, session = fields[0], int(fields[2]), int(fields[3])
        if group in (pgrp, session) and (state != "Z" or ending(name)):
            found.append(int(name))
    return found


def lane_env():
    """This process's environment for a lane, as scripts/test runs every test:
    the toolkit's own one-off allocations are no leak finding."""
    env = dict(os.environ)
    if "detect_leaks" not in env.get("ASAN_OPTIONS", ""):
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return env


def run_in_own_group(args, limit, what, env=None, watch=None):
    """Runs a command in a session and process group of its own, so that what
    it leaves behind is found by them: (output, exit code, group). `watch`,
    given the group, returns a thread that runs while the command does."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True, text=True, env=env)
    watcher = watch(proc.pid) if watch else None
    if watcher:
        watcher.start()
    try:
        out, _ = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        check(False, "%s did not end within %d s" % (what, limit))
    if watcher:
        watcher.done.set()
        watcher.join()
    return out, proc.returncode, proc.pid


def with_word(*words):
    """Pids of the processes whose command line holds every one of `words`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                line = f.read()
        except OSError:
            continue
        if all(word.encode() in line for word in words):
            found.append(int(name))
    return found


def none_left(find, text, limit=10):
    """Waits up to `limit` s until `find()` lists no process (a dying one may
    take a moment to leave the table); checks it, with `text` % the pids
    left, and kills what is."""
    deadline = time.monotonic() + limit
    left = find()
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        left = find()
    if not check(not left, text % (left,)):
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def nothing_left(group, what):
    """Checks that no process of the group is left, and kills what is."""
    none_left(lambda: processes_of(group), what + " left processes behind: %s")


def sockets_of(pid):
    """The socket inodes a process holds open."""
    found = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:"):
                found.add(target)
    except OSError:
        pass
    return found


class SharedSockets(threading.Thread):
    """Watches a running lane: the sockets its terminal holds that are the
    lane program's own (handed down at the terminal's start), by count."""

    def __init__(self, group):
        super().__init__(daemon=True)
        self.group = group
        self.done = threading.Event()
        self.shared = 0
        self.looked = False

    def run(self):
        while not self.done.wait(0.5):
            programs = {}
            for pid in processes_of(self.group):
                try:
                    programs.setdefault(os.path.basename(os.readlink("/proc/%d/exe" % pid)), []).append(pid)
                except OSError:
                    pass
            for lane_pid in programs.get("vexa-lane", []):
                for terminal_pid in programs.get("vexa-terminal-ui", []):
                    self.looked = True
                    self.shared = max(self.shared, len(sockets_of(lane_pid) & sockets_of(terminal_pid)))


def run_lane(work, lane):
    run_dir = os.path.join(work, lane)
    report = os.path.join(work, lane + ".json")
    args = [os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir,
            "--trucks", str(TRUCKS), "--seed", "20", "--pace", "200",
            "--passage-timeout", "60", "--tx-wait", "15000", "--report", report]
    if lane == "exit":
        args.append("--exit")
    started = time.monotonic()
    env = lane_env()
    watchers = []
    out, code, group = run_in_own_group(args, RUN_LIMIT, "%s lane" % lane, env,
                                        lambda g: watchers.append(SharedSockets(g)) or watchers[-1])
    print(out, flush=True)
    # The terminal's descriptors are its own: none of the lane program's sockets.
    if check(watchers[0].looked, "%s lane: the terminal's descriptors were never seen" % lane):
        check(watchers[0].shared == 0, "%s lane: the terminal holds %d of the lane program's sockets"
              % (lane, watchers[0].shared))
    print("%s lane: %.1f s" % (lane, time.monotonic() - started), flush=True)
    check(code == 0, "%s lane exit code %s" % (lane, code))
    # Left behind: the lane waits for its processes, so none may remain.
    nothing_left(group, "%s lane" % lane)

    passages = []
    for line in out.splitlines():
        m = LINE.match(line)
        if m:
            passages.append(dict(field.split("=", 1) for field in m.group(1).split()))
    check(len(passages) == TRUCKS, "%s lane printed %d passage lines" % (lane, len(passages)))
    for p in passages:
        check(p.get("lane") == lane, "%s passage line names lane %s" % (lane, p.get("lane")))
        check(p.get("outcome") == "passed", "%s passage %s outcome %s" % (lane, p.get("n"), p.get("outcome")))
        check(p.get("tx") == "sent", "%s passage %s transaction %s" % (lane, p.get("n"), p.get("tx")))
        check(re.fullmatch(r"[A-Z]{3}\d{4}", p.get("plate", "")), "%s passage plate %s" % (lane, p.get("plate")))
    check(any(l.startswith("summary lane=%s " % lane) and " passed=%d " % TRUCKS in l for l in out.splitlines()),
          "%s lane summary missing or wrong" % lane)

    if not check(os.path.exists(report), "%s lane wrote no report" % lane):
        return
    with open(report) as f:
        data = json.load(f)
    received = data["backOffice"]["transactions"]
    kind = "ISSUANCE" if lane == "entry" else "SCAN"
    cards = [p.get("card") for p in passages]
    check(len(set(cards)) == TRUCKS, "%s lane cards not distinct: %s" % (lane, cards))
    for p in passages:
        tx = received.get(p.get("uuid"))
        if check(tx is not None, "%s passage %s: uuid %s not at the back-office" % (lane, p.get("n"), p.get("uuid"))):
            check(tx["posts"] == 1, "%s transaction %s posted %d times" % (lane, p["uuid"], tx["posts"]))
            check(tx["type"] == kind, "%s transaction %s of type %s" % (lane, p["uuid"], tx["type"]))
            check(tx["cardUid"] == p["card"], "%s transaction %s for card %s" % (lane, p["uuid"], tx["cardUid"]))
    check(data["unsent"] == [], "%s lane left unsent transactions: %s" % (lane, data["unsent"]))
    cards = data["cards"]
    if lane == "entry":
        held = cards["box"] + (1 if cards["onAntenna"] else 0) + (1 if cards["inMouth"] else 0)
        check(cards["issued"] == TRUCKS and cards["fromCartridge"] == TRUCKS + held,
              "entry cards do not add up: %s" % cards)
    else:
        check(cards["inserted"] == TRUCKS and cards["handedBack"] + cards["keptInBox"] == TRUCKS,
              "exit cards do not add up: %s" % cards)

    for name in ("terminal.log", "lane.log", "mosquitto.log"):
        path = os.path.join(run_dir, name)
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                check(not SANITIZER.search(f.read()), "%s lane: sanitizer report in %s" % (lane, name))
    check(not SANITIZER.search(out), "%s lane: sanitizer report in its output" % lane)


def interrupt_lane(work, number, target):
    """A stop in the middle of a passage, once the terminal has kept its
    record: a Ctrl-C at the terminal where the lane runs (SIGINT to its
    foreground process group), or a SIGTERM to that group or to the wrapper
    script alone. The terminal gets one signal, the lane's SIGTERM, and ends its
    orderly quit with exit code 0 while its broker and its display still serve
    it; the cut passage's line names the record the back office received for
    it; the run ends with 128 + the signal, as a shell reports a program that
    signal ended, after the summary."""
    what = "%s to the %s" % (signal.Signals(number).name, target)
    reason = STOP_REASONS[number]
    name = "%s-%s" % (reason, target)
    run_dir = os.path.join(work, name)
    report = os.path.join(work, name + ".json")
    log_path = os.path.join(run_dir, "terminal.log")
    args = [os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir, "--trucks", "0", "--seed", "21",
            "--pace", "200", "--passage-timeout", "60", "--report", report]
    env = lane_env()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
                            text=True, env=env)
    out = []
    deadline = time.monotonic() + RUN_LIMIT
    for line in proc.stdout:
        out.append(line)
        if LINE.match(line.rstrip("\n")) or time.monotonic() > deadline:
            break
    first = [dict(f.split("=", 1) for f in LINE.match(l.rstrip("\n")).group(1).split()) for l in out if LINE.match(l)]
    check(first, "%s: no passage before the signal" % what)
    # The next passage's record kept: its card is committed, the passage under way.
    kept = None
    while kept is None and time.monotonic() < deadline and proc.poll() is None:
        with open(log_path, errors="replace") as f:
            uuids = KEPT.findall(f.read())
        kept = next((u for u in uuids if not first or u != first[0].get("uuid")), None)
        if kept is None:
            time.sleep(0.05)
    check(kept, "%s: the second passage kept no record" % what)
    if target == "group":
        os.killpg(proc.pid, number)
    else:
        os.kill(proc.pid, number)
    try:
        rest, _ = proc.communicate(timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        rest, _ = proc.communicate()
        check(False, "%s: the lane did not end" % what)
    print("".join(out) + rest, flush=True)
    check(proc.returncode == 128 + number, "%s: exit code %s, not %d" % (what, proc.returncode, 128 + number))
    nothing_left(proc.pid, what)
    if not check(os.path.exists(report), "%s: no report" % what):
        return
    with open(report) as f:
        data = json.load(f)
    processes = data["processes"]
    check(processes.get("lastTerminalEnd") == "exit 0",
          "%s: the terminal ended with %s" % (what, processes.get("lastTerminalEnd")))
    check(processes.get("graceKills") == 0, "%s: the terminal was killed after its grace time" % what)
    with open(log_path, errors="replace") as f:
        log = f.read()
    check(log.count("received : exiting") == 1 and "SIGTERM received : exiting" in log,
          "%s: the terminal's signals: %s" % (what, re.findall(r"\w+ received : exiting", log)))
    # Its broker and its display served it to the end of its quit.
    quit_lines = log[log.find("received : exiting"):].splitlines()
    lost_lines = [l for l in quit_lines
                  if re.search(r"\[MqttClient\]|Mqtt client error|Not connected|X11 connection|connect to display", l)]
    check(not lost_lines, "%s: the terminal lost its broker or display while quitting: %s" % (what, lost_lines[:3]))

    # The cut passage's line names the record the back office received.
    lines = [dict(f.split("=", 1) for f in m.group(1).split())
             for m in (LINE.match(l) for l in ("".join(out) + rest).splitlines()) if m]
    received = data["backOffice"]["transactions"]
    cut = lines[-1] if lines else {}
    check(cut.get("outcome") == "cut" and cut.get("reason") == reason,
          "%s: the last passage line is not the cut one: %s" % (what, cut))
    check(cut.get("uuid") == kept and cut.get("tx") == "sent",
          "%s: the cut passage names %s (tx=%s), not the record %s it kept"
          % (what, cut.get("uuid"), cut.get("tx"), kept))
    if check(kept in received, "%s: the back office never received %s" % (what, kept)):
        check(cut.get("type") == received[kept]["type"], "%s: the line names type %s, the back office "
              "received %s" % (what, cut.get("type"), received[kept]["type"]))
        check(cut.get("card") == received[kept]["cardUid"], "%s: the line names card %s, the record %s"
              % (what, cut.get("card"), received[kept]["cardUid"]))
    # The summary agrees with the lines and with the back office.
    summary = next((dict(f.split("=", 1) for f in l.split()[1:]) for l in rest.splitlines()
                    if l.startswith("summary ")), None)
    if check(summary, "%s: no summary" % what):
        sent = sum(1 for p in lines if p.get("tx") == "sent")
        check(int(summary["passages"]) == len(lines) and int(summary["tx_sent"]) == sent == len(lines)
              and int(summary["tx_none"]) == 0 and int(summary["backoffice_received"]) == len(received) == sent,
              "%s: the summary does not agree: %s (%d lines, %d sent, %d received)"
              % (what, summary, len(lines), sent, len(received)))


def own_folders_refused(work):
    """A run folder or a terminal program of the user's own, before "--", is
    refused by scripts/run and scripts/run-lane with one line and code 2, before
    anything is built, prepared or started; after "--" it is the terminal's."""
    run_dir = os.path.join(work, "own-folders")
    nobuild = os.path.join(work, "own-folders-build")
    env = dict(os.environ, BUILD_DIR=nobuild, RUN_DIR=run_dir)
    cases = [
        (["run-lane", BUILD, run_dir, "--trucks", "1", "--run-dir", work], r"^run-lane: --run-dir is set here: "),
        (["run-lane", BUILD, run_dir, "--terminal=/bin/true"], r"^run-lane: --terminal is set here: "),
        (["run", "--run-dir=%s" % work], r"^run: --run-dir is set here: RUN_DIR names another run folder, BUILD_DIR"),
        (["run", "--seed", "3", "--terminal", "/bin/true", "--", "-v"], r"^run: --terminal is set here: "),
    ]
    for args, expected in cases:
        what = " ".join(args[:1] + args[3 if args[0] == "run-lane" else 1:])
        out, code, group = run_in_own_group([os.path.join(ROOT, "scripts", args[0])] + args[1:], 60, what, env)
        lines = out.splitlines()
        check(code == 2 and len(lines) == 1 and re.search(expected, lines[0]),
              "%s: code %s, %r" % (what, code, out))
        check(not os.path.exists(run_dir) and not os.path.exists(nobuild), "%s: a folder was made" % what)
        nothing_left(group, what)


def refused_lane(work):
    """An entry lane's card jammed as the driver pressed the button: the
    passage is refused, and its line names the error report the back office
    received for it, and the card that report names (the driver never saw it)."""
    run_dir = os.path.join(work, "refused")
    report = os.path.join(work, "refused.json")
    args = [os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir, "--trucks", "1", "--seed", "7",
            "--pace", "200", "--passage-timeout", "60", "--drain", "20", "--inject", "1",
            "--inject-faults", "card-jam", "--inject-events", "button", "--report", report]
    env = lane_env()
    out, code, group = run_in_own_group(args, RUN_LIMIT, "refused lane", env)
    print(out, flush=True)
    check(code == 0, "refused lane exit code %s" % code)
    nothing_left(group, "refused lane")
    lines = [dict(f.split("=", 1) for f in m.group(1).split()) for m in map(LINE.match, out.splitlines()) if m]
    if not check(len(lines) == 1 and os.path.exists(report), "refused lane: %d passage lines" % len(lines)):
        return
    p = lines[0]
    with open(report) as f:
        received = json.load(f)["backOffice"]["transactions"]
    check(p.get("outcome") == "refused", "refused lane: outcome %s" % p.get("outcome"))
    record = received.get(p.get("uuid"))
    if check(p.get("tx") == "sent" and record, "refused lane: the line names %s (tx=%s); the back office has %s"
             % (p.get("uuid"), p.get("tx"), list(received))):
        check(p.get("type") == record["type"] == "ERROR_REPORT" and p.get("card") == record["cardUid"],
              "refused lane: the line names type %s card %s, the record is %s for %s"
              % (p.get("type"), p.get("card"), record["type"], record["cardUid"]))
    check(re.search(r"^summary .* tx_sent=1 tx_pending=0 tx_none=0 backoffice_received=%d " % len(received), out, re.M)
          and len(received) == 1, "refused lane: the summary does not agree with the line")


def main():
    with tempfile.TemporaryDirectory(prefix="vt-lane-") as work:
        for lane in ("entry", "exit"):
            run_lane(work, lane)
        refused_lane(work)
        own_folders_refused(work)
        # A Ctrl-C, a SIGTERM as a service manager or `timeout` sends it, and a
        # SIGHUP as a closed terminal window sends it (to the group) or a
        # `kill -HUP` of the script.
        for number, target in ((signal.SIGINT, "group"), (signal.SIGTERM, "group"), (signal.SIGTERM, "wrapper"),
                               (signal.SIGHUP, "group"), (signal.SIGHUP, "wrapper")):
            started = time.monotonic()
            interrupt_lane(work, number, target)
            print("%s to the %s: %.1f s" % (signal.Signals(number).name, target, time.monotonic() - started),
                  flush=True)
    print("lane test: %s" % ("FAILED" if failures else "OK"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
