#!/usr/bin/env python3
"""The soak's reading of a lane's run, on records of its own making.
The terminal's main-thread gaps: which gap fails a run (over 500 ms, while
serving, the main thread running through half of it or more, outside a block
bounded by design) and which is only reported, and the passage and lane event
each one fell in. The lost transactions: a passage that went through is judged
by the uuid the terminal gave it, not by another passage's record of its card.
The barrier's counts: seconds a boom stood open at an idle lane beyond the
grace and passages stuck with the boom open fail the run and show in its
totals; the ERROR lines of the barrier's faults are allowed only while each
lasts."""

import contextlib
import importlib.machinery
import io
import importlib.util
import os
import sys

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


def barrier_counts():
    # Read from the lane's report and passage lines.
    lane = Lane()
    lane.report["idleOpenBeyondGraceMs"] = 2500
    lane.report["idleOpenStretches"] = [{"sinceMs": 40000, "beyondGraceMs": 2500}]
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
    check("seconds open at an idle lane beyond the grace 2.5, passages stuck with the boom open 1," in text,
          "the totals do not show the counts:\n" + text)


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
