#!/usr/bin/env python3
"""The terminal program killed outright (SIGKILL, as a power loss ends it) at a
lane event of one truck's passage, on the simulated lane as scripts/run starts
it; the lane restarts it at once. A passage whose card was committed (held
out to the driver, taken, kept, or a passage that had ended) keeps exactly one
record: the one the stop would have given, kept in the store before the card
moved, which the next start makes a pending transaction under the passage's
uuid. A passage killed before that has none. Several lanes run side by side.

And an exit lane's program ended (SIGKILL, SIGTERM) right after each of two
drivers inserted a card: the card is handed back at the quit or at the next
start, its uid logged, and goes into the box only with a record naming it.

And a passage whose program was killed during a store refusal, its closing
record posted by the next start: the report agrees with the summary. And a
passage whose program was killed as its truck arrived, the next one reporting
an error before the lane heard of the end of the one before: the passage is
cut, not ended by that error."""

import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.realpath(sys.argv[1])
RUN_LIMIT = 300  # seconds for one lane
SIDE_BY_SIDE = 4
KEPT = re.compile(r"Open passage record kept : (\S+) \(type=(\w+), cardUid=(\S*), ")
RECOVERED = re.compile(r"WARN: Passage left open by the last run : (\S+) ")
UNOWNED = re.compile(r"WARN: Card (?:found on the reader while idle|inserted as the lane stopped) : (\S+)")
MOUTH = re.compile(r"WARN: Card found in the mouth while idle")
LEFT_CARD = "Card not collected by user"
SANITIZER = re.compile(r"ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer")
LINE = re.compile(r"^passage ((?:\w+=\S+ ?)+)$")

# (lane, event the kill comes at, extra lane options, whether the card is committed by then)
CASES = [
    ("entry", "mouth", [], True),      # presented: WaitCollect
    ("entry", "taken", [], True),      # taken: WaitCollect or Exit
    ("entry", "open", [], True),       # boom open: Exit
    ("entry", "crossed", [], True),    # through: Exit or PostExit
    ("exit", "insert", [], False),     # taken in, not yet kept: no record
    ("exit", "open", [], True),        # kept, boom open: Exit
    ("exit", "mouth", ["--fault", "bus-refusal@1"], True),  # refused, handed back: Error
]

# Exit lane, two trucks, the program ended at each insertion by that fault.
UNOWNED_CASES = ["terminal-kill", "terminal-term"]

failures = []
lock = threading.Lock()


def check(condition, text):
    if not condition:
        with lock:
            failures.append(text)
        print("FAIL: " + text, flush=True)
    return condition


def stored(path, uuid):
    """The store's rows under the uuid, and whether an open record is left."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
    try:
        rows = db.execute("SELECT type, errorDetails, sendStatus FROM Transactions WHERE uuid = ?", (uuid,)).fetchall()
        left = db.execute("SELECT COUNT(*) FROM Parameters WHERE key = 'openPassage'").fetchone()[0]
    finally:
        db.close()
    return rows, left


def run_lane(work, name, index, lane, event, fault, trucks, extra):
    """The lane's report and the terminal's log, or None."""
    run_dir = os.path.join(work, name)
    report = os.path.join(work, name + ".json")
    args = [os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir,
            "--trucks", str(trucks), "--seed", str(30 + index), "--pace", "200", "--passage-timeout", "60",
            "--tx-wait", "2000", "--drain", "40", "--inject", "1", "--inject-faults", fault,
            "--inject-events", event, "--report", report] + extra
    if lane == "exit":
        args.append("--exit")
    env = dict(os.environ)
    if "detect_leaks" not in env.get("ASAN_OPTIONS", ""):
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    try:
        out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                             timeout=RUN_LIMIT).stdout
    except subprocess.TimeoutExpired:
        check(False, "%s: the lane did not end within %d s" % (name, RUN_LIMIT))
        return None
    with lock:
        print("---- %s\n%s" % (name, out), flush=True)
    with open(os.path.join(work, name + ".out"), "w") as f:
        f.write(out)
    if not check(os.path.exists(report), "%s: no report" % name):
        return None
    with open(report) as f:
        data = json.load(f)
    with open(os.path.join(run_dir, "terminal.log"), errors="replace") as f:
        log = f.read()
    check(not SANITIZER.search(log), "%s: sanitizer report" % name)
    return data, log


def run_unowned(work, index, fault):
    name = "exit-insert-%s" % fault
    ran = run_lane(work, name, index, "exit", "insert", fault, 2, [])
    if not ran:
        return
    data, log = ran
    ends = [i for i in data.get("injections", []) if i.get("fault") == fault and i.get("atMs", -1) >= 0]
    check(len(ends) >= 1, "%s: the program was never ended at an insertion" % name)
    cards = {p["card"] for p in data.get("passages", [])}
    logged = UNOWNED.findall(log)
    # Handed back at the quit or at the next start, its uid read.
    check(logged, "%s: no card handed back with its uid" % name)
    check(set(logged) <= cards, "%s: uids logged %s, the drivers' cards %s" % (name, logged, sorted(cards)))
    check("Card found on the reader collected" not in log, "%s: a card found was boxed" % name)
    # Every card in the box has a record naming it, and the passages cut
    # before a card was taken in have none.
    received = data["backOffice"]["transactions"]
    boxed = data["cards"]["box"] - data.get("cardsBoxedByHand", 0)
    check(len(received) == boxed, "%s: %d cards in the box, %d records" % (name, boxed, len(received)))
    for uuid, t in received.items():
        check(t["type"] == "ERROR_REPORT" and t.get("errorDetails") == LEFT_CARD and t["cardUid"] in logged,
              "%s: record %s: %s" % (name, uuid, t))
    # A kill while a record's post is under way sends the same record again
    # at the next start: the count is shown, not judged.
    posts = {uuid: t["posts"] for uuid, t in received.items()}
    print("%s: handed back %s, boxed %d, records %d, posts %s" % (name, logged, boxed, len(received), posts),
          flush=True)


def run_case(work, index, case):
    lane, event, extra, committed = case
    name = "%s-%s" % (lane, event)
    run_dir = os.path.join(work, name)
    ran = run_lane(work, name, index, lane, event, "terminal-kill", 1, extra)
    if not ran:
        return
    data, log = ran
    kills = [i for i in data.get("injections", []) if i.get("fault") == "terminal-kill" and i.get("atMs", -1) >= 0]
    if not check(len(kills) == 1, "%s: the kill came %d times" % (name, len(kills))):
        return
    # One truck: every record kept is its passage's, before the kill.
    kept = KEPT.findall(log)
    recovered = RECOVERED.findall(log)
    received = data["backOffice"]["transactions"]
    if not committed:
        check(not kept, "%s: killed before the card was committed, yet a record was kept: %s" % (name, kept))
        check(not recovered, "%s: a record recovered: %s" % (name, recovered))
        # The card the kill left on the reader is handed back at the next
        # start; one its driver leaves goes to the box with a record of its own.
        handed_back = UNOWNED.findall(log)
        others = [uuid for uuid, t in received.items()
                  if not (t["type"] == "ERROR_REPORT" and t.get("errorDetails") == LEFT_CARD
                          and t["cardUid"] in handed_back)]
        check(not others, "%s: the back-office got %s" % (name, others))
        return
    if not check(kept, "%s: no record kept before the card moved" % name):
        return
    uuid, kind, card = kept[-1]
    check(all(k[0] == uuid for k in kept), "%s: records kept for more than one passage: %s" % (name, kept))
    # Recovered by the next start, unless the passage's own record was stored before the kill.
    check(recovered in ([uuid], []), "%s: the next start recovered %s, the passage was %s" % (name, recovered, uuid))
    rows, left = stored(os.path.join(run_dir, "terminal.db"), uuid)
    check(left == 0, "%s: an open record is left in the store" % name)
    check(len(rows) == 1, "%s: the store holds %d rows under %s" % (name, len(rows), uuid))
    if rows:
        check(rows[0][0] == kind, "%s: stored as %s, the stop gives %s" % (name, rows[0][0], kind))
    # A card the kill left in the mouth during its hand-back: the next start
    # ends that hand-back, and a card its driver leaves goes into the box with
    # a record of its own (one, naming the passage's card).
    left_in_mouth = [u for u, t in received.items()
                     if u != uuid and t["type"] == "ERROR_REPORT" and t.get("errorDetails") == LEFT_CARD
                     and t["cardUid"] == card and MOUTH.search(log)]
    check(len(left_in_mouth) <= 1, "%s: records of the card left in the mouth: %s" % (name, left_in_mouth))
    check(set(received) <= {uuid} | set(left_in_mouth),
          "%s: the back-office got other records: %s" % (name, list(received)))
    if uuid in received:
        check(received[uuid]["posts"] == 1, "%s: %s posted %d times" % (name, uuid, received[uuid]["posts"]))
        check(received[uuid]["type"] == kind, "%s: sent as %s" % (name, received[uuid]["type"]))
        check(received[uuid]["cardUid"] == card, "%s: sent for card %s" % (name, received[uuid]["cardUid"]))
    if rows and kind == "ERROR_REPORT" and lane == "entry":
        check(rows[0][1] == "Lane stopped during the passage", "%s: error details %r" % (name, rows[0][1]))
    print("%s: %s %s %s" % (name, uuid, kind, rows), flush=True)


def run_refusal_kill(work, index, _):
    """An entry lane's program killed while its store refuses writes and the
    passage's closing record waits beside the store: the line, printed at
    once, names the record as it stood then (not yet at the back-office); the
    next start posts the issuance under the passage's uuid. The report, as the
    summary, counts the passage by its record at the run's end: sent, an
    issuance."""
    name = "entry-store-refusal-kill"
    ran = run_lane(work, name, index, "entry", "open", "store-refusal-kill", 1, ["--tx-wait", "0"])
    if not ran:
        return
    data, log = ran
    ended = [i for i in data.get("injections", []) if i.get("fault") == "store-refusal-kill" and i.get("endedMs", -1) >= 0]
    if not check(len(ended) == 1, "%s: the program was ended during the refusal %d times" % (name, len(ended))):
        return
    with open(os.path.join(work, name + ".out")) as f:
        out = f.read()
    lines = [dict(f.split("=", 1) for f in m.group(1).split()) for m in map(LINE.match, out.splitlines()) if m]
    if not check(len(lines) == 1, "%s: %d passage lines" % (name, len(lines))):
        return
    printed = lines[0]
    uuid = printed.get("uuid")
    received = data["backOffice"]["transactions"]
    check(printed.get("tx") != "sent", "%s: the record was at the back-office when the line was printed: %s"
          % (name, printed))
    if not check(uuid in received, "%s: %s never reached the back-office: %s" % (name, uuid, list(received))):
        return
    check(received[uuid]["type"] == "ISSUANCE" and received[uuid]["posts"] == 1,
          "%s: the back-office has %s" % (name, received[uuid]))
    at_end = data["passages"][0]
    check(at_end.get("uuid") == uuid and at_end.get("transaction") == "sent" and at_end.get("type") == "ISSUANCE",
          "%s: the report's passage is %s %s %s, the back-office has %s %s" % (
              name, at_end.get("uuid"), at_end.get("transaction"), at_end.get("type"), uuid, received[uuid]["type"]))
    check(data["transactions"] == {"sent": 1}, "%s: the report's transactions %s" % (name, data["transactions"]))
    check(re.search(r"^summary .* tx_sent=1 tx_pending=0 tx_none=0 ", out, re.M), "%s: the summary does not count "
          "it sent" % name)
    print("%s: printed tx=%s type=%s; at the end %s %s" % (name, printed.get("tx"), printed.get("type"),
                                                          at_end.get("transaction"), at_end.get("type")), flush=True)


# A stand-in of the terminal program: its first start reports itself ready and
# leaves no will (as when the broker has not seen its end yet when the next one
# speaks); each later start reports the error a terminal shows before it is set up.
NEXT_TERMINAL = r"""#!/bin/sh
while [ $# -gt 0 ]; do
    case "$1" in -H) host=$2; shift ;; -P) port=$2; shift ;; esac
    shift
done
state='"state": "Error", "error": "Missing Terminal type"'
if [ ! -e started ]; then
    touch started
    state='"state": "Ready"'
fi
mosquitto_pub -h "$host" -p "$port" -r -t orvo/ui/status -m "{\"service\": true, $state, \"occupied\": false}"
exec sleep 600
"""


def run_next_terminal(work, index, _):
    """The terminal killed at a truck's arrival and started again; the next
    one reports an error at once, before the end of the one before reached the
    lane: the passage is cut with its terminal, not ended by the next one's error."""
    build = os.path.join(work, "next-terminal-build")
    for folder in ("sim/lane", "src/ui"):
        os.makedirs(os.path.join(build, folder))
    os.symlink(os.path.join(BUILD, "sim", "lane", "vexa-lane"), os.path.join(build, "sim", "lane", "vexa-lane"))
    os.symlink(os.path.join(BUILD, "platform"), os.path.join(build, "platform"))
    terminal = os.path.join(build, "src", "ui", "vexa-terminal-ui")
    with open(terminal, "w") as f:
        f.write(NEXT_TERMINAL)
    os.chmod(terminal, 0o755)
    run_dir = os.path.join(work, "next-terminal")
    args = [os.path.join(ROOT, "scripts", "run-lane"), build, run_dir, "--exit", "--trucks", "1", "--seed",
            str(30 + index), "--pace", "200", "--tx-wait", "0", "--drain", "5", "--fault", "terminal-kill@1"]
    try:
        out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=RUN_LIMIT).stdout
    except subprocess.TimeoutExpired:
        check(False, "next terminal: the lane did not end within %d s" % RUN_LIMIT)
        return
    with lock:
        print("---- next terminal\n%s" % out, flush=True)
    lines = [dict(f.split("=", 1) for f in m.group(1).split()) for m in map(LINE.match, out.splitlines()) if m]
    check(len(lines) == 1 and lines[0].get("outcome") == "cut" and lines[0].get("reason") == "terminal_gone"
          and lines[0].get("faults") == "terminal-kill@arrive",
          "next terminal: the passage lines %s" % lines)


def main():
    with tempfile.TemporaryDirectory(prefix="vt-killrecord-") as work:
        pending = [(run_case, i, c) for i, c in enumerate(CASES)]
        pending += [(run_unowned, len(CASES) + i, f) for i, f in enumerate(UNOWNED_CASES)]
        pending += [(run_refusal_kill, len(CASES) + len(UNOWNED_CASES), None)]
        pending += [(run_next_terminal, len(CASES) + len(UNOWNED_CASES) + 1, None)]
        while pending:
            batch, pending = pending[:SIDE_BY_SIDE], pending[SIDE_BY_SIDE:]
            threads = [threading.Thread(target=run, args=(work, i, c)) for run, i, c in batch]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
    print("kill record test: %s" % ("FAILED" if failures else "OK"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
