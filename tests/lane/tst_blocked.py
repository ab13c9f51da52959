#!/usr/bin/env python3
"""The terminal's main thread blocked while a truck crosses, every device
sound: each passage of an entry and an exit lane meets the lane's fault
terminal-blocked (the terminal's process stopped 1.5 s after the truck drove
onto loop B, for 5 s, and continued), so that the status read after it comes
more than 3 s after the one before. Each passage ends as passed, with its
record at the back office; the terminal logs each gap, raises no boom fault,
and sends no open after its truck left; the lane ends in order. And an entry
lane's terminal stopped as the driver presses the button, longer than he holds
it: he presses again."""

import json
import os
import re
import sys
import tempfile

# The lane test's helpers: its failure list and check, the run in a group of its own and the leftover check.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tst_lane import LINE, ROOT, BUILD, RUN_LIMIT, SANITIZER, check, failures, nothing_left, run_in_own_group, lane_env  # noqa: E402

TRUCKS = 3
GAP = re.compile(r"\[Barrier\] WARN: Status read answered (\d+) ms after the last one was sent")


def blocked_lane(work, lane):
    run_dir = os.path.join(work, lane)
    report = os.path.join(work, lane + ".json")
    args = [os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir, "--trucks", str(TRUCKS), "--seed", "20",
            "--pace", "200", "--passage-timeout", "60", "--tx-wait", "15000", "--fault", "terminal-blocked@1",
            "--report", report]
    if lane == "exit":
        args.append("--exit")
    env = lane_env()
    out, code, group = run_in_own_group(args, RUN_LIMIT, "%s lane" % lane, env)
    print(out, flush=True)
    check(code == 0, "%s lane exit code %s" % (lane, code))
    nothing_left(group, "%s lane" % lane)
    check(not SANITIZER.search(out), "%s lane: sanitizer report in its output" % lane)

    passages = [dict(f.split("=", 1) for f in m.group(1).split()) for m in map(LINE.match, out.splitlines()) if m]
    check(len(passages) == TRUCKS, "%s lane printed %d passage lines" % (lane, len(passages)))
    for p in passages:
        check(p.get("outcome") == "passed" and p.get("tx") == "sent",
              "%s passage %s: outcome %s, transaction %s" % (lane, p.get("n"), p.get("outcome"), p.get("tx")))
        check(p.get("faults") == "terminal-blocked@crossed", "%s passage %s: faults %s" % (lane, p.get("n"), p.get("faults")))

    log_path = os.path.join(run_dir, "terminal.log")
    if not check(os.path.exists(log_path), "%s lane: no terminal log" % lane):
        return
    with open(log_path, errors="replace") as f:
        log = f.read()
    # Each stop made a read gap the terminal saw (a read before it, one after).
    gaps = [int(ms) for ms in GAP.findall(log)]
    check(len(gaps) >= TRUCKS and all(ms > 3000 for ms in gaps), "%s lane: the read gaps logged: %s" % (lane, gaps))
    faults = re.findall(r"\[Barrier\] ERROR: .*", log)
    check(not faults, "%s lane: boom faults raised: %s" % (lane, faults[:3]))
    check(not SANITIZER.search(log), "%s lane: sanitizer report in the terminal's log" % lane)
    if check(os.path.exists(report), "%s lane wrote no report" % lane):
        with open(report) as f:
            data = json.load(f)
        check(data["opensAfterTruckLeft"] == 0 and data["idleOpens"] == 0,
              "%s lane: %d opens after the truck left, %d at an idle lane"
              % (lane, data["opensAfterTruckLeft"], data["idleOpens"]))


def blocked_at_press(work):
    """An entry lane whose terminal is stopped from the moment the driver first
    presses the button, for 5 s, longer than he holds it: the terminal never
    sees that press. The driver presses again once nothing followed it, and
    each truck still gets its card and passes, one passage and one issuance
    each; the presses again are counted."""
    run_dir = os.path.join(work, "press")
    report = os.path.join(work, "press.json")
    args = [os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir, "--trucks", str(TRUCKS), "--seed", "20",
            "--pace", "200", "--passage-timeout", "60", "--tx-wait", "15000",
            "--fault", "terminal-blocked-at-press@1", "--report", report]
    out, code, group = run_in_own_group(args, RUN_LIMIT, "press lane", lane_env())
    print(out, flush=True)
    check(code == 0, "press lane exit code %s" % code)
    nothing_left(group, "press lane")
    check(not SANITIZER.search(out), "press lane: sanitizer report in its output")
    passages = [dict(f.split("=", 1) for f in m.group(1).split()) for m in map(LINE.match, out.splitlines()) if m]
    check(len(passages) == TRUCKS, "press lane printed %d passage lines" % len(passages))
    for p in passages:
        check(p.get("outcome") == "passed" and p.get("tx") == "sent" and p.get("type") == "ISSUANCE",
              "press lane passage %s: outcome %s, transaction %s of type %s"
              % (p.get("n"), p.get("outcome"), p.get("tx"), p.get("type")))
        check(p.get("faults") == "terminal-blocked-at-press@press",
              "press lane passage %s: faults %s" % (p.get("n"), p.get("faults")))
    if not check(os.path.exists(report), "press lane wrote no report"):
        return
    with open(report) as f:
        data = json.load(f)
    received = data["backOffice"]["transactions"]
    check(len(received) == TRUCKS and all(r["posts"] == 1 and r["type"] == "ISSUANCE" for r in received.values()),
          "press lane: the back office received %s" % received)
    check(data["cards"]["issued"] == TRUCKS, "press lane: %d cards issued" % data["cards"]["issued"])
    check(data["buttonPressesAgain"] >= TRUCKS, "press lane: %d presses again" % data["buttonPressesAgain"])
    with open(os.path.join(run_dir, "terminal.log"), errors="replace") as f:
        log = f.read()
    check(not SANITIZER.search(log), "press lane: sanitizer report in the terminal's log")


def main():
    with tempfile.TemporaryDirectory(prefix="vt-blocked-") as work:
        for lane in ("entry", "exit"):
            blocked_lane(work, lane)
        blocked_at_press(work)
    print("blocked lane test: %s" % ("FAILED" if failures else "OK"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
