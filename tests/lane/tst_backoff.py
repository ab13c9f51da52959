#!/usr/bin/env python3
"""The truck backing off the lane's loop, as the lane's faults make it, on an
entry and an exit lane: every truck of a short run meets the fault. A truck
that backs off for good before it crossed (while its card is processed or
presented, after the controller refused its open, with the boom open for it)
ends its passage not passed, with one error report of its card at the back
office naming the truck's leaving; a 0.5 s dropout of the lane's loop while
the open is refused is the same truck, which gets its open and passes with
its issuance or scan. No run counts an open for a passage whose truck was
gone, an open at an idle lane, or a boom left open there; the lane ends in
order."""

import json
import os
import re
import sys
import tempfile

# The lane test's helpers: its failure list and check, the run in a group of its own and the leftover check.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tst_lane import LINE, ROOT, BUILD, SANITIZER, check, failures, nothing_left, run_in_own_group, lane_env  # noqa: E402

TRUCKS = 2
RUN_LIMIT = 240
LEFT = "Vehicle left the lane before crossing"

# fault, whether its trucks pass, and a line of the terminal's log that shows the fault did what it is for.
CASES = [
    ("truck-backs-off-at-card", False, r"\[Barrier\] The passage's truck is gone from the lane's loop"),
    ("truck-backs-off-at-refused-open", False, r"ERROR: Failed to send Barrier open command"),
    ("truck-backs-off-at-open-boom", False, r"\[Barrier\] WARN: Boom up at an empty lane, the passage's truck gone"),
    ("lane-loop-dropout-at-refused-open", True, r"\[Barrier\] Lane's loop occupied again within 2 s"),
]


def backoff_lane(work, fault, passes, shown, lane):
    name = "%s %s lane" % (fault, lane)
    run_dir = os.path.join(work, fault + "-" + lane)
    report = run_dir + ".json"
    args = [os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir, "--trucks", str(TRUCKS), "--seed", "20",
            "--pace", "200", "--passage-timeout", "60", "--tx-wait", "15000", "--fault", fault + "@1",
            "--report", report]
    if lane == "exit":
        args.append("--exit")
    env = lane_env()
    out, code, group = run_in_own_group(args, RUN_LIMIT, name, env)
    print(out, flush=True)
    check(code == 0, "%s: exit code %s" % (name, code))
    nothing_left(group, name)
    check(not SANITIZER.search(out), "%s: sanitizer report in its output" % name)

    passages = [dict(f.split("=", 1) for f in m.group(1).split()) for m in map(LINE.match, out.splitlines()) if m]
    check(len(passages) == TRUCKS, "%s printed %d passage lines" % (name, len(passages)))
    closing = "ISSUANCE" if lane == "entry" else "SCAN"
    for p in passages:
        what = "%s passage %s" % (name, p.get("n"))
        check(p.get("faults") == fault + "@arrive", "%s: faults %s" % (what, p.get("faults")))
        if passes:
            check(p.get("outcome") == "passed", "%s: outcome %s, not passed" % (what, p.get("outcome")))
        else:
            check(p.get("outcome") in ("refused", "error"), "%s: outcome %s, passed or cut" % (what, p.get("outcome")))
        check(p.get("tx") == "sent" and p.get("type") == (closing if passes else "ERROR_REPORT"),
              "%s: record %s %s" % (what, p.get("tx"), p.get("type")))

    log_path = os.path.join(run_dir, "terminal.log")
    if check(os.path.exists(log_path), "%s: no terminal log" % name):
        with open(log_path, errors="replace") as f:
            log = f.read()
        check(len(re.findall(shown, log)) >= TRUCKS, "%s: the terminal's log shows no %r for each truck" % (name, shown))
        check(not SANITIZER.search(log), "%s: sanitizer report in the terminal's log" % name)
    if not check(os.path.exists(report), "%s wrote no report" % name):
        return
    with open(report) as f:
        data = json.load(f)
    received = data["backOffice"]["transactions"]
    for p in passages:
        what = "%s passage %s" % (name, p.get("n"))
        # Exactly one record per card, its passage's own.
        records = {uuid: r for uuid, r in received.items() if r.get("cardUid") == p.get("card")}
        if not check(list(records) == [p.get("uuid")], "%s: the back office holds %s for card %s"
                     % (what, sorted(records), p.get("card"))):
            continue
        record = records[p["uuid"]]
        if passes:
            check(record.get("type") == closing, "%s: %s received" % (what, record.get("type")))
        else:
            check(record.get("type") == "ERROR_REPORT" and record.get("errorDetails") == LEFT,
                  "%s: %s %r received" % (what, record.get("type"), record.get("errorDetails")))
    check(data["opensAfterTruckLeft"] == 0 and data["idleOpens"] == 0 and data["idleOpenBeyondGraceMs"] == 0,
          "%s: %d opens after the truck left, %d at an idle lane, %d ms open there beyond the grace"
          % (name, data["opensAfterTruckLeft"], data["idleOpens"], data["idleOpenBeyondGraceMs"]))


def main():
    with tempfile.TemporaryDirectory(prefix="vt-backoff-") as work:
        for fault, passes, shown in CASES:
            for lane in ("entry", "exit"):
                backoff_lane(work, fault, passes, shown, lane)
    print("back-off lane test: %s" % ("FAILED" if failures else "OK"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
