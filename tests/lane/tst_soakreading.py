#!/usr/bin/env python3
"""The soak's reading of a lane's run, on records of its own making.
The terminal's main-thread gaps: which gap fails a run (over 500 ms, while
serving, the main thread running through half of it or more, outside a block
bounded by design) and which is only reported, and the passage and lane event
each one fell in. The lost transactions: a passage that went through is judged
by the uuid the terminal gave it, not by another passage's record of its card;
one whose only record is an error report fails the run. The lines of a card
handed back after a kill at its insertion, allowed with the record naming it;
those of a quit the soak's stop asked for, not judged.
The posts per uuid: a re-send told by its cause (an outcome the store refused,
or a send cut by an end of the terminal), and the passages whose terminal was
ended during a store refusal with their record in memory.
The barrier's counts: seconds a boom stood open at an idle lane beyond the
grace, open commands for a passage whose truck had left the lane's loop and
passages stuck with the boom open fail the run and show in its totals; the ERROR lines of the barrier's faults are allowed only while each
lasts."""

import contextlib
import importlib.machinery
import io
import importlib.util
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
loader = importlib.machinery.SourceFileLoader("soak", os.path.join(ROOT, "scripts", "soak"))
spec = importlib.util.spec_from_loader("soak", loader)
soak = importlib.util.module_from_spec(spec)
loader.exec_module(soak)

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL: " + text, flush=True)
    return condition


def gap(stamp, ms, at, ran, running=None):
    """A gap line as the terminal logs it; the lane's clock starts at monotonic 1000 s, the log at 900 s."""
    verdict = running if running is not None else ("running" if ran * 2 >= ms else "waiting")
    return "[%9.3f] [MainThread] Gap %d ms at %.3f s (monotonic %.3f s), main thread ran %d ms: %s" % (
        stamp, ms, at, at + 900.0, ran, verdict)


class Lane(soak.LaneRun):
    def __init__(self):  # noqa: super not called: only what the gap reading uses
        self.gaps = {}
        self.watching = None
        self.outcome_held = set()
        self.taken_from_memory = set()
        self.passages = []
        self.report = {
            "clockStartMonotonicMs": 1000000.0,
            "passages": [
                {"n": 1, "startMs": 100000, "endMs": 110000, "faults": ["broker-restart@open"],
                 "events": [["arrive", 100000], ["button", 100500], ["open", 104000]]},
                {"n": 2, "startMs": 120000, "endMs": 130000, "faults": [], "events": [["arrive", 120000]]},
            ],
        }


def lost_transactions():
    lane = Lane()
    lane.soak = type("Soak", (), {"options": type("Options", (), {"overdue_margin": 180})})()
    lane.ended = 2000000000.0
    card = "045A0000000001"
    lane.report["backOffice"] = {"transactions": {
        "00000000-0000-4000-8000-000000000001": {"posts": 1, "type": "ERROR_REPORT", "cardUid": card},
        "ffffffff-0000-4000-8000-000000000002": {"posts": 1, "type": "ISSUANCE", "cardUid": "045A0000000002"},
    }}
    lane.db = [
        {"uuid": "00000000-0000-4000-8000-000000000001", "cardUid": card, "type": "ERROR_REPORT", "status": "OK",
         "due": "", "attempts": 1},
        {"uuid": "ffffffff-0000-4000-8000-000000000002", "cardUid": "045A0000000002", "type": "ISSUANCE",
         "status": "OK", "due": "", "attempts": 1},
        {"uuid": "eeeeeeee-0000-4000-8000-000000000003", "cardUid": "045A0000000003", "type": "ISSUANCE",
         "status": "PENDING", "due": "2030-01-01T00:00:00", "attempts": 1},
    ]
    lane.passages = [
        # The card's earlier passage failed; this one went through, and its own record is nowhere.
        {"n": "2", "card": card, "outcome": "passed", "tx": "sent", "uuid": "ffffffff-0000-4000-8000-00000000000a"},
        {"n": "3", "card": "045A0000000002", "outcome": "passed", "tx": "sent",
         "uuid": "ffffffff-0000-4000-8000-000000000002"},
        {"n": "4", "card": "045A0000000003", "outcome": "passed", "tx": "pending",
         "uuid": "eeeeeeee-0000-4000-8000-000000000003"},
        {"n": "5", "card": "045A0000000004", "outcome": "passed", "tx": "none", "uuid": "-"},
        {"n": "6", "card": "045A0000000005", "outcome": "refused", "tx": "none", "uuid": "-"},
    ]
    lost = lane.transactions()["lost"]
    check(len(lost) == 2, "lost: %s" % lost)
    check(any(l.startswith("passage 2 card %s: its record ffffffff-0000-4000-8000-00000000000a" % card) for l in lost),
          "passage 2, whose own record is nowhere, is not lost: %s" % lost)
    check(any(l.startswith("passage 5 ") for l in lost), "passage 5, without a record, is not lost: %s" % lost)


def records_lane(received, db, passages):
    lane = Lane()
    lane.soak = type("Soak", (), {"options": type("Options", (), {"overdue_margin": 180, "error_window": 60})})()
    lane.ended = 2000000000.0
    lane.report["backOffice"] = {"transactions": received}
    lane.db = db
    lane.passages = passages
    return lane


LEFT = "Card not collected by user"
CARD_A, CARD_B = "0400170000000003", "0400170000000004"


def handed_back():
    """A card left with the terminal by a passage a fault cut short (a kill or
    quit at its insertion, a barrier link lost as the truck arrived, the card
    put into a terminal out of order): handed back by the next Idle and boxed
    with its record once its driver has gone. Its lines are that fault's outcome
    only with a record naming the card, and only within the fault's window."""
    lines = ["[    5.083] [CollectEngine] WARN: Card found on the reader while idle : %s" % CARD_A,
             "[   20.296] [CardIssuer] ERROR: Card not collected",
             "[   20.296] [CardIssuer] ERROR: Card not collected",
             "[   20.296] [CollectEngine] ERROR: Card not collected by user.",
             "[   20.297] [Engine] Sending CardBO transaction : u1 (type=ERROR_REPORT, cardUid=%s, created=...)" % CARD_A]
    errors = [l for l in lines if soak.ERROR_LINE.search(l)]
    check(len(errors) == 3, "the hand-back's ERROR lines: %s" % errors)
    record = lambda card, details=LEFT, kind="ERROR_REPORT": {
        "posts": 1, "type": kind, "cardUid": card, "errorDetails": details}
    # (case, fault@event, records at the back office, rows of terminal.db, ERROR lines left unexplained,
    #  seconds after the fault the lines came; the fault clears at once, its window is 60 s)
    cases = [
        ("kill, record received", "terminal-kill@insert", {"u1": record(CARD_A)}, [], 0),
        ("kill during a hand-back, record received", "terminal-kill@mouth", {"u1": record(CARD_A)}, [], 0),
        ("quit, record pending", "terminal-term@insert", {},
         [{"uuid": "u1", "cardUid": CARD_A, "type": "ERROR_REPORT", "status": "PENDING", "due": "", "attempts": 1,
           "errorDetails": LEFT}], 0),
        ("record of another card", "terminal-kill@insert", {"u1": record(CARD_B)}, [], 3),
        ("another error of the card", "terminal-kill@insert", {"u1": record(CARD_A, "Card jammed")}, [], 3),
        ("no record", "terminal-kill@insert", {}, [], 3),
        ("kill at another event", "terminal-kill@open", {"u1": record(CARD_A)}, [], 0),
        ("link lost at the arrival, record received", "barrier-link-lost@arrive", {"u1": record(CARD_A)}, [], 0),
        ("link lost at the arrival, record of another card", "barrier-link-lost@arrive", {"u1": record(CARD_B)}, [], 3),
        ("link lost at the arrival, no record", "barrier-link-lost@arrive", {}, [], 3),
        ("link lost at the arrival, lines after its window", "barrier-link-lost@arrive", {"u1": record(CARD_A)}, [],
         3, 75.0),
    ]
    for name, fault, received, db, unexplained, *after in cases:
        lane = records_lane(received, db, [
            {"n": "3", "card": CARD_A, "outcome": "cut", "tx": "none", "uuid": "-", "faults": fault}])
        lane.clock0 = 1000.0
        lane.started = 1000.0
        kind, event = fault.split("@")
        lane.report["injections"] = [{"passage": 3, "event": event, "fault": kind, "atMs": 10000, "clearedMs": 10000}]
        lane.errors = [(1010.0 + (after[0] if after else 5.0), soak.STAMP.sub("", l)) for l in errors]
        left = lane.unexplained_errors()
        check(len(left) == unexplained, "%s: %d ERROR lines unexplained, not %d: %s"
              % (name, len(left), unexplained, left))


def card_faults():
    """A reader fault: at an entry lane as the driver presses the button the
    card's creation fails on the antenna; at an exit lane the inserted card's
    uid cannot be read. Lines of the reader's fault; not of the bus's."""
    create = "[IssueEngine] ERROR: Create card failed : Antenna fault"
    uid = "[CollectEngine] ERROR: Card uid could not be read : RFID enable failed : Antenna fault"
    # (line, fault, event, ERROR lines left unexplained)
    cases = [
        (create, "reader-fault", "button", 0),
        (create, "card-jam", "button", 0),
        (create, "bus-silent", "button", 1),
        (uid, "reader-fault", "arrive", 0),
        (uid, "bus-silent", "arrive", 1),
    ]
    for line, fault, event, unexplained in cases:
        lane = records_lane({}, [], [{"n": "2", "card": CARD_A, "outcome": "error", "tx": "none", "uuid": "-",
                                      "faults": "%s@%s" % (fault, event)}])
        lane.clock0 = lane.started = 1000.0
        lane.report["injections"] = [{"passage": 2, "event": event, "fault": fault, "atMs": 10000,
                                      "clearedMs": 12000}]
        lane.errors = [(1011.0, line)]
        left = lane.unexplained_errors()
        check(len(left) == unexplained, "%s@%s, %r: %d lines unexplained, not %d: %s"
              % (fault, event, line, len(left), unexplained, left))


def surroundings():
    """The lane's surroundings: the board's time service is not there, so the
    clock's timedatectl fails, or on a loaded machine does not answer in time;
    either line is allowed at any time. Other clock commands are judged."""
    # (line, ERROR lines left unexplained)
    cases = [
        ("[Clock] ERROR: Command failed 'timedatectl status' : exitCode=1 ", 0),
        ("[Clock] ERROR: Could not execute 'timedatectl status' : error=2", 0),
        ("[Clock] ERROR: Could not execute 'hwclock --systohc' : error=2", 1),
    ]
    for line, unexplained in cases:
        lane = records_lane({}, [], [{"n": "2", "card": CARD_A, "outcome": "passed", "tx": "sent", "uuid": "-",
                                      "faults": "terminal-term@arrive"}])
        lane.clock0 = lane.started = 1000.0
        lane.report["injections"] = [{"passage": 2, "event": "arrive", "fault": "terminal-term", "atMs": 10000,
                                      "clearedMs": 12000}]
        lane.errors = [(1014.0, line)]
        left = lane.unexplained_errors()
        check(len(left) == unexplained, "%r: %d lines unexplained, not %d: %s" % (line, len(left), unexplained, left))


def fault_names():
    """The soak's fault names are checked before anything is built: an empty
    name in the list is refused with one line and code 2, as an unknown one."""
    options = dict(lanes=1, passages=1, seed=1, inject=0.3, types="entry", pace=0, passage_timeout=90,
                   error_window=60, drain=0, overdue_margin=180, time_limit=0)
    for faults, expected in (("card-jam,,bus-silent", 'soak: --faults: an empty fault name in "card-jam,,bus-silent"'),
                             ("card-jam,", 'soak: --faults: an empty fault name in "card-jam,"'),
                             ("card-jam,nosuch", 'soak: --faults: unknown fault "nosuch" (known: '),
                             ("card-jam, bus-silent", None), ("", None)):
        o = type("Options", (), dict(options, faults=faults))()
        err = io.StringIO()
        code = None
        with contextlib.redirect_stderr(err):
            try:
                soak.check_options(o)
            except SystemExit as e:
                code = e.code
        if expected:
            check(code == 2 and err.getvalue().startswith(expected),
                  "--faults %r: code %s, %r" % (faults, code, err.getvalue()))
        else:
            check(code is None, "--faults %r refused: %r" % (faults, err.getvalue()))


def error_closed():
    """A passage that went through whose only record is an error report fails
    the run, unless the end of the terminal's process cut it."""
    received = {"e1": {"posts": 1, "type": "ERROR_REPORT", "cardUid": CARD_A},
                "i1": {"posts": 1, "type": "ISSUANCE", "cardUid": CARD_B}}
    db = [{"uuid": "e2", "cardUid": CARD_A, "type": "ERROR_REPORT", "status": "PENDING", "due": "", "attempts": 1}]
    passages = [
        # (passage line, whether it fails)
        ({"n": "1", "card": CARD_A, "outcome": "passed", "tx": "sent", "uuid": "e1", "faults": "-",
          "type": "ERROR_REPORT"}, True),
        ({"n": "2", "card": CARD_A, "outcome": "passed", "tx": "pending", "uuid": "e2", "faults": "bus-silent@open",
          "type": "ERROR_REPORT"}, True),
        ({"n": "3", "card": CARD_B, "outcome": "passed", "tx": "sent", "uuid": "i1", "faults": "-",
          "type": "ISSUANCE"}, False),
        ({"n": "4", "card": CARD_A, "outcome": "passed", "tx": "sent", "uuid": "e1",
          "faults": "store-locked@mouth,terminal-kill@crossed", "type": "ERROR_REPORT"}, False),
        ({"n": "5", "card": CARD_A, "outcome": "cut", "tx": "sent", "uuid": "e1", "faults": "-",
          "type": "ERROR_REPORT"}, False),
        ({"n": "6", "card": CARD_A, "outcome": "refused", "tx": "sent", "uuid": "e1", "faults": "-",
          "type": "ERROR_REPORT"}, False),
    ]
    lane = records_lane(received, db, [p for p, _ in passages])
    found = lane.error_closed()
    failing = sorted(f.split()[1] for f in found)
    check(failing == [p["n"] for p, fails in passages if fails], "passages failed as recorded by an error report "
          "alone: %s" % found)


def quit_at_stop():
    """The ERROR lines a terminal logs while it quits because the soak stops
    (a card held out to the driver taken back) are the stop's, not judged;
    those before it, and those of a quit the soak did not ask for, are."""
    with tempfile.TemporaryDirectory(prefix="vt-soakreading-") as work:
        # The clock's line of the lane's surroundings during the quit is judged
        # by the allow-list, as at any other time: allowed, and not reported.
        for stopping, judged, not_judged in ((True, 4, 1), (False, 5, 0)):
            owner = type("Soak", (), {"work": work, "stopping": False})()
            lane = soak.LaneRun(owner, 0, "entry", 10, 1)
            os.makedirs(lane.run_dir, exist_ok=True)
            with open(os.path.join(lane.run_dir, "terminal.log"), "w") as f:
                f.write("[    0.010] [MainThread] Watching the event loop: a tick every 20 ms\n"
                        "[    9.000] [CardIssuer] ERROR: Card jammed\n")
            lane.read_log()
            owner.stopping = stopping
            with open(os.path.join(lane.run_dir, "terminal.log"), "a") as f:
                f.write("[   10.000] [Backend::CardBO] ERROR: Request failed\n"
                        "[   10.100] [QuitSignal] WARN: SIGTERM received : exiting\n"
                        "[   10.150] [Clock] ERROR: Command failed 'timedatectl status' : exitCode=1\n"
                        "[   10.200] [CardIssuer] ERROR: Card not collected\n"
                        # The next process serves again: its lines are judged.
                        "[    0.010] [MainThread] Watching the event loop: a tick every 20 ms\n"
                        "[    2.000] [CardIssuer] ERROR: Card jammed\n")
            lane.read_log()
            check(len(lane.errors) == judged and len(lane.stop_errors) == not_judged,
                  "soak %s: %d ERROR lines judged, %d not: %s / %s" % (
                      "stopping" if stopping else "running", len(lane.errors), len(lane.stop_errors),
                      lane.errors, lane.stop_errors))
            check(not any("timedatectl" in l for _, l in lane.stop_errors), "soak %s: the clock's line reported "
                  "as not judged: %s" % ("stopping" if stopping else "running", lane.stop_errors))


def progress():
    """The soak's progress line: passages done, faults so far, the time left at
    the present rate, or to the time limit when that comes first; one lane is
    "1 lane"."""
    # (passage lines (outcome, faults), seconds in, time limit left or None, expected line)
    cases = [
        ([], 30, None, "soak: 0 of 40 passages, 0 faults, 30 s in, time left not known yet"),
        ([], 30, 500, "soak: 0 of 40 passages, 0 faults, 30 s in, about 8 min 20 s left"),
        ([("passed", "-"), ("refused", "card-jam@arrive"), ("cut", "terminal-kill@open,broker-restart@idle")], 60,
         None, "soak: 3 of 40 passages, 3 faults, 1 min 0 s in, about 12 min 20 s left"),
        ([("passed", "-")] * 10, 90, 60, "soak: 10 of 40 passages, 0 faults, 1 min 30 s in, about 1 min 0 s left"),
        ([("passed", "bus-silent@open")] * 20, 3600, None, "soak: 20 of 40 passages, 20 faults, 1 h 0 min in, "
         "about 1 h 0 min left"),
    ]
    for passages, elapsed, limit, expected in cases:
        options = type("Options", (), {"verbose": False, "work": "/nonexistent"})()
        run = soak.Soak(options, "/nonexistent")
        run.total = 40
        run.started = 1000.0
        run.deadline = 1000.0 + elapsed + limit if limit is not None else None
        lane = type("Run", (), {"name": "L1/entry"})()
        with contextlib.redirect_stdout(io.StringIO()):
            for n, (outcome, faults) in enumerate(passages, 1):
                run.progress(lane, {"n": str(n), "outcome": outcome, "faults": faults})
        line = run.progress_line(1000.0 + elapsed)
        check(line == expected, "progress: %r, not %r" % (line, expected))
    check((soak.lanes(1), soak.lanes(2)) == ("1 lane", "2 lanes"), "lanes: %s, %s" % (soak.lanes(1), soak.lanes(2)))


def build_stopped():
    """A stop of the soak alone (SIGTERM, SIGHUP) or of its group (Ctrl-C)
    during its build: the build's group gets it and is waited for; one line,
    128 + the signal, nothing of the build left. Here the build is a stand-in
    that waits on a child of its own, which marks its start."""
    with tempfile.TemporaryDirectory(prefix="vt-soakbuild-") as root:
        os.makedirs(os.path.join(root, "scripts"))
        mark = os.path.join(root, "started")
        for name, text in (("setup", "#!/bin/sh\nexit 0\n"),
                           ("build", "#!/bin/sh\n%s -c 'import signal, sys, time; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                                     "open(sys.argv[1], \"w\"); time.sleep(300)' %s %s\n" % (sys.executable, mark, root))):
            path = os.path.join(root, "scripts", name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        program = ("import importlib.machinery, importlib.util, sys\n"
                   "loader = importlib.machinery.SourceFileLoader('soak', %r)\n"
                   "soak = importlib.util.module_from_spec(importlib.util.spec_from_loader('soak', loader))\n"
                   "loader.exec_module(soak)\n"
                   "soak.ROOT = %r\n"
                   "soak.release_build(%r)\n" % (os.path.join(ROOT, "scripts", "soak"), root,
                                                  os.path.join(root, "build-folder")))
        for number, target in ((signal.SIGTERM, "soak"), (signal.SIGHUP, "soak"), (signal.SIGINT, "group")):
            what = "%s to the %s during the build" % (signal.Signals(number).name, target)
            if os.path.exists(mark):
                os.unlink(mark)
            proc = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, start_new_session=True)
            deadline = time.monotonic() + 60
            while not os.path.exists(mark) and time.monotonic() < deadline:
                time.sleep(0.01)
            (os.killpg if target == "group" else os.kill)(proc.pid, number)
            try:
                out, _ = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                # Its output stays open while anything it started runs on.
                check(False, "%s: the build went on after the soak" % what)
                os.killpg(proc.pid, signal.SIGKILL)
                out, _ = proc.communicate()
            check(proc.returncode == 128 + number, "%s: exit code %s" % (what, proc.returncode))
            check(out == "soak: the build was stopped (%s)\n" % signal.Signals(number).name,
                  "%s: the output %r" % (what, out))
            left = []
            for name in os.listdir("/proc"):
                try:
                    with open("/proc/%s/cmdline" % name, "rb") as f:
                        if root.encode() in f.read() and int(name) != os.getpid():
                            left.append(int(name))
                except OSError:
                    pass
            check(not left, "%s: the build is left: %s" % (what, left))
            for pid in left:
                os.kill(pid, signal.SIGKILL)


def resends_by_cause():
    lane = Lane()
    lane.soak = type("Soak", (), {"options": type("Options", (), {"overdue_margin": 180})})()
    lane.ended = 2000000000.0
    lane.db = []
    u = ["%08d-0000-4000-8000-000000000000" % i for i in range(1, 7)]
    lane.report["backOffice"] = {"transactions": {
        u[0]: {"posts": 2, "type": "ISSUANCE", "cardUid": "C1"},      # its outcome refused, then a kill
        u[1]: {"posts": 2, "type": "ISSUANCE", "cardUid": "C2"},      # a send cut by a kill
        u[2]: {"posts": 1, "type": "ERROR_REPORT", "cardUid": "C3", "errorDetails": soak.LANE_STOPPED},
        u[3]: {"posts": 1, "type": "ISSUANCE", "cardUid": "C4"},
        u[4]: {"posts": 3, "type": "ERROR_REPORT", "cardUid": "C5", "errorDetails": soak.LANE_STOPPED},
        u[5]: {"posts": 1, "type": "SCAN", "cardUid": "C6"},          # its store took the record before the end
    }}
    lane.outcome_held = {u[0]}
    lane.passages = [{"n": "7", "card": "C3", "outcome": "passed", "uuid": u[2]},
                     {"n": "8", "card": "C4", "outcome": "passed", "uuid": u[3]},
                     {"n": "9", "card": "C5", "outcome": "error", "uuid": u[4]},
                     {"n": "10", "card": "C6", "outcome": "passed", "uuid": u[5]}]
    lane.report["injections"] = [
        {"passage": 7, "fault": "store-refusal-kill", "event": "open", "atMs": 10, "endedMs": 20},
        {"passage": 8, "fault": "store-refusal-term", "event": "open", "atMs": 10, "endedMs": -1},  # never ended it
        {"passage": 9, "fault": "store-refusal-term", "event": "open", "atMs": 10, "endedMs": 30},
        {"passage": 10, "fault": "store-refusal-kill", "event": "open", "atMs": 10, "endedMs": 40},
    ]
    tx = lane.transactions()
    check(tx["posts"] == {1: 3, 2: 2, 3: 1}, "posts per uuid: %s" % tx["posts"])
    check((tx["resendsOutcome"], tx["resendsCut"]) == (1, 3), "re-sends by cause: outcome %d, cut %d"
          % (tx["resendsOutcome"], tx["resendsCut"]))
    records = lane.refusal_records()
    check([(r["passage"], r["posts"], r["openRecordType"]) for r in records] == [(7, 1, True), (9, 3, True), (10, 1, False)],
          "refusal ends: %s" % records)
    check(len(lane.refusal_ends()) == 3, "refusal ends that ended the terminal: %s" % lane.refusal_ends())


def barrier_counts():
    # Read from the lane's report and passage lines.
    lane = Lane()
    lane.report["idleOpenBeyondGraceMs"] = 2500
    lane.report["idleOpenStretches"] = [{"sinceMs": 40000, "beyondGraceMs": 2500}]
    lane.report["opensAfterTruckLeft"] = 2
    lane.passages = [
        {"n": "1", "outcome": "passed", "reason": "-"},
        {"n": "2", "outcome": "stuck", "reason": "boom=open,card=taken,crossed=yes", "faults": "-"},
        {"n": "3", "outcome": "stuck", "reason": "boom=closed,card=taken,crossed=no", "faults": "-"},
        {"n": "4", "outcome": "error", "reason": "Barrier_error", "faults": "-"},
    ]
    seconds, stretches = lane.idle_open_seconds()
    check(seconds == 2.5 and len(stretches) == 1, "idle open: %s s, %s" % (seconds, stretches))
    check([p["n"] for p in lane.stuck_open()] == ["2"], "stuck open: %s" % lane.stuck_open())
    empty = Lane()
    check(empty.idle_open_seconds() == (0.0, []), "a report without the count: %s" % (empty.idle_open_seconds(),))
    check((lane.opens_after_truck_left(), empty.opens_after_truck_left()) == (2, 0),
          "opens after the truck left: %d, without the count %d" % (lane.opens_after_truck_left(),
                                                                    empty.opens_after_truck_left()))

    # The whole table of a run that had both: each fails it, and the totals say so.
    options = type("Options", (), {"seed": 1, "lanes": 1, "passages": 4, "error_window": 60.0,
                                   "overdue_margin": 180.0, "types": ["exit"]})()
    options.work = "/nonexistent"
    run_soak = soak.Soak(options, "/nonexistent")
    run = soak.LaneRun(run_soak, 0, "exit", 4, 7)
    run.report = dict(lane.report)
    run.passages = lane.passages
    run.exit_code = 0
    run.clock0 = run.started = 1000.0
    run.ended = 2000.0
    run_soak.runs.append(run)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        ok = run_soak.table()
    text = out.getvalue()
    check(not ok, "the table passed a run with a boom open at an idle lane and a passage stuck at it")
    check("FAIL L1/exit: a boom stood open at an idle lane 2.5 s beyond the grace (2.5 s from 40.0 s" in text,
          "no failure for the idle open boom:\n" + text)
    check("FAIL L1/exit: passage 2 stuck with the boom open (boom=open,card=taken,crossed=yes" in text,
          "no failure for the passage stuck at an open boom:\n" + text)
    check("passage 3 stuck with the boom open" not in text, "a passage stuck at a closed boom counted as open")
    check("FAIL L1/exit: 2 open commands reached the controller for a passage whose truck had left the lane's loop"
          in text, "no failure for the opens after the truck left:\n" + text)
    check("open commands at an idle lane 0, for a passage whose truck had left the lane's loop 2, "
          "seconds open at an idle lane beyond the grace 2.5, passages stuck with the boom open 1," in text,
          "the totals do not show the counts:\n" + text)
    # Passage 1 without its record, the stuck passages, the opens after the
    # truck left, the boom open at the idle lane and the passage stuck at it.
    check(text.rstrip().endswith("soak: FAILED (invariants broken: 5)"), "the verdict does not count the five "
          "invariants broken:\n" + text[-300:])

    # A run whose only failure is an ERROR line: failed, with no invariant broken.
    run.report = {"injections": [], "backOffice": {"transactions": {
        "u%d" % n: {"posts": 1, "type": "SCAN", "cardUid": "C%d" % n} for n in range(1, 5)}}}
    run.passages = [{"n": str(n), "outcome": "passed", "reason": "-", "faults": "-", "tx": "sent", "uuid": "u%d" % n,
                     "card": "C%d" % n} for n in range(1, 5)]
    run.errors = [(1500.0, "[Barrier] ERROR: Not connected")]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        ok = run_soak.table()
    text = out.getvalue()
    check(not ok and text.rstrip().endswith("soak: FAILED (invariants broken: 0)"),
          "an ERROR line alone: the verdict is not FAILED with no invariant broken:\n" + text[-600:])


def barrier_fault_windows():
    # A fault that acts on the open: its lines are allowed while it lasts (and
    # the few seconds the log takes to read), not for the error window after it.
    lane = Lane()
    lane.soak = type("Soak", (), {"options": type("Options", (), {"error_window": 60.0})})()
    lane.clock0 = lane.started = 1000.0
    lane.ended = 2000.0
    lane.report["injections"] = [
        {"passage": 1, "event": "taken", "fault": fault, "atMs": at, "clearedMs": at + 10000, "durationMs": -1}
        for fault, at in (("link-cut-after-open", 10000), ("controller-restart-after-open", 100000),
                          ("open-reply-lost-fast", 200000))]
    aborted = "[Barrier] ERROR: Write failed : Reply aborted due to connection closure."
    resend = "[CollectEngine] ERROR: Failed to send Barrier open command"
    lane.errors = [
        (1015.0, aborted),                       # while the link is cut: allowed
        (1022.5, resend),                        # in the few seconds after: allowed
        (1030.0, aborted),                       # 10 s after it cleared: not allowed
        (1015.0, "[CollectEngine] ERROR: Card jammed"),  # not a barrier line: not allowed
        (1105.0, aborted),                       # while the controller restarts: allowed
        (1205.0, aborted),                       # while the fast truck's reply is lost: allowed
        (1215.0, aborted),                       # 5 s after: not allowed
    ]
    left = lane.unexplained_errors()
    check(len(left) == 3, "lines left: %s" % left)
    check(sum(l.startswith(aborted) for l in left) == 2 and any(l.startswith("[CollectEngine] ERROR: Card jammed")
                                                                 for l in left), "lines left: %s" % left)


def main():
    lost_transactions()
    handed_back()
    card_faults()
    surroundings()
    fault_names()
    progress()
    build_stopped()
    error_closed()
    quit_at_stop()
    resends_by_cause()
    barrier_counts()
    barrier_fault_windows()
    lane = Lane()
    log = [
        "[    0.010] [MainThread] Watching the event loop: a tick every 20 ms",
        gap(1.5, 1400, 0.1, 1300),                    # before Ready: reported only
        "[    2.000] [Terminal] State changed : (2) Ready ",
        gap(204.8, 700, 204.1, 650),                  # serving, running: fails; passage 1 after open
        gap(206.0, 800, 205.1, 100),                  # serving, waiting: reported only
        "[  211.000] [Clock] ERROR: Command failed 'timedatectl status' : exitCode=1 ",
        gap(211.2, 900, 210.3, 880),                  # a clock operation during it: excused
        "[  215.300] [SqlDatabase] ERROR: database is locked Unable to fetch row",
        gap(215.5, 1000, 214.5, 990),                 # a locked store's wait: excused
        "[  216.000] [Clock] ERROR: Command failed 'timedatectl status' : exitCode=1 ",
        gap(217.8, 600, 217.0, 590),                  # a clock line, but before it: fails; between passages
        gap(225.0, 500, 224.4, 500),                  # not over 500 ms: reported only
        "[  240.000] [QuitSignal] WARN: SIGTERM received : exiting",
        gap(242.0, 1500, 240.4, 1500),                # after the exit request: reported only
        # The next process: not ready yet.
        "[    0.011] [MainThread] Watching the event loop: a tick every 20 ms",
        gap(1.2, 1100, 0.1, 1000),
        "[  260.000] [MainThread] Longest gap of the last 60 s: 700 ms at 204.100 s (monotonic 1104.100 s), "
        "main thread ran 650 ms: running",
    ]
    for line in log:
        lane.watch_line(line)
    gaps, failing = lane.main_thread()
    by_ms = {g["ms"]: g for g in gaps}
    check(sorted(g["ms"] for g in failing) == [600, 700], "failing gaps %s, not 600 and 700 ms"
          % sorted(g["ms"] for g in failing))
    check(len(gaps) == 9, "%d gaps read, not 9 (the minute's longest is one of them)" % len(gaps))
    check([g["ms"] for g in gaps[:5]] == [1500, 1400, 1100, 1000, 900], "not longest first: %s"
          % [g["ms"] for g in gaps])
    check(by_ms[1400]["phase"] == "at start, before Ready", "1400 ms: %s" % by_ms[1400]["phase"])
    check(by_ms[1100]["phase"] == "at start, before Ready", "1100 ms (next process): %s" % by_ms[1100]["phase"])
    check(by_ms[1500]["phase"] == "after the exit request", "1500 ms: %s" % by_ms[1500]["phase"])
    check(by_ms[900]["excuse"] == "a clock operation", "900 ms: %s" % by_ms[900]["excuse"])
    check(by_ms[1000]["excuse"] == "a locked store's wait", "1000 ms: %s" % by_ms[1000]["excuse"])
    check(by_ms[600]["excuse"] is None, "600 ms excused by a line before it: %s" % by_ms[600]["excuse"])
    check(by_ms[700]["running"] and not by_ms[800]["running"], "running or waiting misread")
    # Monotonic 1104.1 s is 104.1 s on the lane's clock: passage 1, 100 ms after its boom opened.
    check(by_ms[700]["where"] == "passage 1 after open +100 ms (faults broker-restart@open)",
          "700 ms: %s" % by_ms[700]["where"])
    check(by_ms[600]["where"] == "after passage 1", "600 ms: %s" % by_ms[600]["where"])
    check(by_ms[1400]["where"] == "before the first passage", "1400 ms: %s" % by_ms[1400]["where"])
    print("soak reading test: %s" % ("FAILED" if failures else "OK"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
