#!/usr/bin/env python3
"""A new user's typing mistakes, on this build. A bad option of the lane
(scripts/run-lane) or of the soak, a word that belongs to no option, an empty
name in a list, a report in a folder that is not there: one line naming the
option and what it takes, exit code 2, nothing prepared nor started. The
lane's help lists the terminal's options, or says how to see them. A lane that ends early:
the soak prints its last lines. A terminal option the
terminal does not know: the terminal ends at once, is started three times
and not again; the lane prints the terminal's own cause, stops everything and
ends with a non-zero code."""

import os
import re
import sys
import tempfile

# The lane test's helpers: its failure list and check, the run in a group of its own and the leftover check.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tst_lane import ROOT, BUILD, check, failures, nothing_left, run_in_own_group, lane_env  # noqa: E402

RUN_LIMIT = 120  # seconds, for a mistake the lane must give up on


def one_line_refusal(args, expected, made, what, cwd=None):
    """Runs a command that must refuse its options: exit code 2, one line that
    matches `expected`, nothing of `made` created, no process left. `cwd`:
    where the command is started."""
    if cwd:
        args = ["env", "-C", cwd] + args
    out, code, group = run_in_own_group(args, 60, what)
    lines = out.splitlines()
    check(code == 2, "%s: exit code %s, not 2 (%s)" % (what, code, out.strip()))
    check(len(lines) == 1, "%s: %d lines, not one: %r" % (what, len(lines), out))
    check(bool(lines) and re.search(expected, lines[0]), "%s: %r does not match %r" % (what, out.strip(), expected))
    check(not os.path.exists(made), "%s: %s was made" % (what, made))
    nothing_left(group, what)


def lane_options(work):
    a_file = os.path.join(work, "a-file")
    with open(a_file, "w") as f:
        f.write("not a folder\n")
    run_dir = os.path.join(work, "run")
    cases = [
        (["--inject-faults", "broker-restart,nosuchfault"],
         r'^vexa-lane: --inject-faults: unknown fault "nosuchfault" \(known: .*broker-restart.*\)$'),
        (["--fault", "nosuchfault@0.5"], r'^vexa-lane: --fault: unknown fault "nosuchfault" \(known: .*card-jam.*\)$'),
        (["--fault", "card-jam@2"], r'^vexa-lane: --fault: the chance of "card-jam" must lie between 0 and 1$'),
        (["--inject", "1.5"], r"^vexa-lane: --inject takes a chance between 0 and 1$"),
        (["--inject-events", "lunch"],
         r'^vexa-lane: --inject-events: unknown lane event "lunch" \(known: arrive, .*idle\)$'),
        (["--trucks", "-1"], r"^vexa-lane: --trucks takes a whole number from 0 to 1000000$"),
        (["--trucks", "1000001"], r"^vexa-lane: --trucks takes a whole number from 0 to 1000000$"),
        (["--passage-timeout", "2"], r"^vexa-lane: --passage-timeout takes seconds from 5 to 86400 \(a day\)$"),
        # Beyond what the lane can hold in milliseconds, and beyond a day.
        (["--passage-timeout", "3000000"], r"^vexa-lane: --passage-timeout takes seconds from 5 to 86400 \(a day\)$"),
        (["--passage-timeout", "86401"], r"^vexa-lane: --passage-timeout takes seconds from 5 to 86400 \(a day\)$"),
        (["--ready-timeout", "3000000"], r"^vexa-lane: --ready-timeout takes seconds from 5 to 86400 \(a day\)$"),
        (["--ready-timeout", "4"], r"^vexa-lane: --ready-timeout takes seconds from 5 to 86400 \(a day\)$"),
        (["--drain", "3000000"], r"^vexa-lane: --drain takes seconds from 0 to 86400 \(a day\)$"),
        (["--tx-wait", "86400001"], r"^vexa-lane: --tx-wait takes milliseconds from 0 to 86400000 \(a day\)$"),
        (["--pace", "99999999999"], r"^vexa-lane: --pace takes milliseconds from 0 to 86400000 \(a day\)$"),
        (["--timeout-scale", "101"], r"^vexa-lane: --timeout-scale takes a whole number from 1 to 100$"),
        (["--seed", "x"], r"^vexa-lane: --seed takes a whole number from 0 to 4294967295$"),
        (["--seed", "4294967296"], r"^vexa-lane: --seed takes a whole number from 0 to 4294967295$"),
        # Neither nan nor inf is a chance.
        (["--fault", "card-jam@nan"], r'^vexa-lane: --fault: the chance of "card-jam" must lie between 0 and 1$'),
        (["--fault", "card-jam@inf"], r'^vexa-lane: --fault: the chance of "card-jam" must lie between 0 and 1$'),
        (["--inject", "nan"], r"^vexa-lane: --inject takes a chance between 0 and 1$"),
        (["--inject", "-inf"], r"^vexa-lane: --inject takes a chance between 0 and 1$"),
        # One fault given twice: both named.
        (["--fault", "card-jam@0.5", "--fault", "reader-fault", "--fault", "card-jam@0.2"],
         r'^vexa-lane: --fault: "card-jam@0\.5" and "card-jam@0\.2" name one fault; give it once$'),
        (["--fault", "card-jam", "--fault", "card-jam"],
         r'^vexa-lane: --fault: "card-jam" and "card-jam" name one fault; give it once$'),
        (["--bogus"], r"^vexa-lane: Unknown option 'bogus'\. \(--help lists the options\)$"),
        (["--report", os.path.join(a_file, "report.json")],
         r"^vexa-lane: --report: the folder .*/a-file cannot be written$"),
        (["--report", os.path.join(work, "nosuch", "report.json")],
         r"^vexa-lane: --report: the folder .*/nosuch does not exist$"),
        (["--report", work], r"^vexa-lane: --report: .* is a folder, not a file$"),
        (["20"], r"^vexa-lane: \"20\" belongs to no option \(options start with --, the terminal's go after --; "
                 r"--help lists them\)$"),
        (["--trucks", "2", "stray", "--", "-v", "3"], r'^vexa-lane: "stray" belongs to no option'),
        (["--inject-faults", "broker-restart,,card-jam"],
         r'^vexa-lane: --inject-faults: an empty fault name in "broker-restart,,card-jam"$'),
        (["--inject-faults", ""], r'^vexa-lane: --inject-faults: an empty fault name in ""$'),
        (["--inject-events", "arrive,"], r'^vexa-lane: --inject-events: an empty event name in "arrive,"$'),
        (["--fault", "@0.5"], r'^vexa-lane: --fault takes a fault\'s name and, after @, its chance \("@0.5" given\)$'),
        (["--fault", "card-jam@0.1@0.2"], r'^vexa-lane: --fault takes a fault\'s name and, after @, its chance'),
    ]
    for extra, expected in cases:
        one_line_refusal([os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir] + extra, expected, run_dir,
                         "run-lane %s" % " ".join(extra))
    # Relative paths are taken from where the lane is started: the build and
    # run folders, and the report's.
    one_line_refusal([os.path.join(ROOT, "scripts", "run-lane"), os.path.relpath(BUILD, work), "rel-run",
                      "--report", "nosuch/report.json"],
                     r"^vexa-lane: --report: the folder %s/nosuch does not exist$" % re.escape(os.path.realpath(work)),
                     os.path.join(work, "rel-run"), "run-lane with relative paths", cwd=work)
    under_file = os.path.join(a_file, "run")
    one_line_refusal([os.path.join(ROOT, "scripts", "run-lane"), BUILD, under_file], r"^vexa-lane: --run-dir: "
                     r"the folder .*/a-file/run cannot be written$", under_file, "run-lane on a folder under a file")
    one_line_refusal([os.path.join(ROOT, "scripts", "run-lane"), os.path.join(work, "nobuild"), run_dir],
                     r"^run-lane: the build folder .*/nobuild has no sim/lane/vexa-lane", run_dir,
                     "run-lane on a folder that is no build")


def lane_help_and_check(work):
    """--help lists the terminal's options once when the terminal is built, and
    says how to see them when it is not; --check answers sound options with
    code 0 and nothing printed or made."""
    lane = os.path.join(BUILD, "sim", "lane", "vexa-lane")
    terminal = os.path.join(BUILD, "src", "ui", "vexa-terminal-ui")
    missing = os.path.join(work, "nobuild", "src", "ui", "vexa-terminal-ui")
    run_dir = os.path.join(work, "run")
    cases = [
        ("run-lane --help", [os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir, "--trucks", "2", "--help"],
         True),
        ("the lane's --help, the terminal built", [lane, "--help", "--terminal", terminal], True),
        ("the lane's --help beside its build", [lane, "--help"], True),
        ("the lane's --help, no terminal", [lane, "--help", "--terminal", missing], False),
    ]
    for what, args, built in cases:
        out, code, group = run_in_own_group(args, 60, what)
        check(code == 0, "%s: exit code %s, not 0" % (what, code))
        check(re.search(r"^  --inject-faults <name,name\.\.\.>", out, re.M), "%s: the lane's options are not listed" % what)
        check(out.count("Terminal options (after --):") == 1, "%s: not one list of the terminal's options" % what)
        if built:
            check(re.search(r"^  -v, --verbose <level>", out, re.M), "%s: the terminal's options are not listed" % what)
        else:
            check(re.search(r"^  The terminal program %s is not built yet" % re.escape(missing), out, re.M)
                  and "--target vexa-terminal-ui" in out and "--verbose" not in out,
                  "%s: does not say how to see the terminal's options: %r" % (what, out))
        check(not os.path.exists(run_dir), "%s: %s was made" % (what, run_dir))
        nothing_left(group, what)
    sound = [
        ["--trucks", "3", "--fault", "card-jam@0.5", "--fault", "reader-fault@1", "--report",
         os.path.join(work, "r.json"), "--", "-v", "3"],
        # Each number at the ends of its range.
        ["--trucks", "1000000", "--pace", "86400000", "--passage-timeout", "86400", "--ready-timeout", "86400",
         "--tx-wait", "86400000", "--drain", "86400", "--timeout-scale", "100", "--seed", "4294967295",
         "--inject", "1", "--fault", "card-jam@0"],
        ["--trucks", "0", "--pace", "0", "--passage-timeout", "5", "--ready-timeout", "5", "--tx-wait", "0",
         "--drain", "0", "--timeout-scale", "1", "--seed", "0", "--inject", "0"],
    ]
    for args in sound:
        what = "the lane's --check %s" % " ".join(args)
        out, code, group = run_in_own_group([lane, "--check", "--run-dir", run_dir] + args, 60, what)
        check(code == 0 and out == "", "%s: code %s, %r" % (what, code, out))
        check(not os.path.exists(run_dir), "%s made %s" % (what, run_dir))
        nothing_left(group, what)


def soak_options(work):
    a_file = os.path.join(work, "a-file")
    soak_work = os.path.join(work, "soak")
    cases = [
        (["--faults", "terminal-kill,nosuchfault"],
         r'^soak: --faults: unknown fault "nosuchfault" \(known: .*terminal-kill.*\)$'),
        (["--types", "entry,side"], r'^soak: --types: unknown lane type "side" \(known: entry, exit\)$'),
        (["--lanes", "9"], r"^soak: --lanes takes a whole number from 1 to 8$"),
        (["--lanes", "x"], r"^soak: argument --lanes: invalid int value: 'x' \(--help lists the options\)$"),
        (["--inject", "2"], r"^soak: --inject takes a chance between 0 and 1$"),
        (["--inject", "nan"], r"^soak: --inject takes a chance between 0 and 1$"),
        (["--passages", "0"], r"^soak: --passages takes a whole number from 1 to 1000000$"),
        (["--passages", "1000001"], r"^soak: --passages takes a whole number from 1 to 1000000$"),
        (["--passage-timeout", "1"], r"^soak: --passage-timeout takes seconds from 5 to 86400 \(a day\)$"),
        (["--passage-timeout", "3000000"], r"^soak: --passage-timeout takes seconds from 5 to 86400 \(a day\)$"),
        (["--drain", "-1"], r"^soak: --drain takes seconds from 0 to 86400 \(a day\)$"),
        (["--pace", "86400001"], r"^soak: --pace takes milliseconds from 0 to 86400000 \(a day\)$"),
        (["--error-window", "nan"], r"^soak: --error-window takes seconds from 0 to 86400 \(a day\)$"),
        (["--error-window", "inf"], r"^soak: --error-window takes seconds from 0 to 86400 \(a day\)$"),
        (["--overdue-margin=-inf"], r"^soak: --overdue-margin takes seconds from 0 to 86400 \(a day\)$"),
        (["--time-limit", "86401"], r"^soak: --time-limit takes seconds from 0 to 86400 \(a day; 0: none\)$"),
        (["--bogus"], r"^soak: unrecognized arguments: --bogus \(--help lists the options\)$"),
    ]
    for extra, expected in cases:
        one_line_refusal([os.path.join(ROOT, "scripts", "soak"), "--build", BUILD, "--work", soak_work] + extra,
                         expected, soak_work, "soak %s" % " ".join(extra))
    under_file = os.path.join(a_file, "soak")
    one_line_refusal([os.path.join(ROOT, "scripts", "soak"), "--build", BUILD, "--work", under_file],
                     r"^soak: --work: the folder .*/a-file/soak cannot be written$", under_file,
                     "soak on a folder under a file")
    one_line_refusal([os.path.join(ROOT, "scripts", "soak"), "--build", os.path.join(work, "nobuild"),
                      "--work", soak_work],
                     r"^soak: --build: the folder .*/nobuild has no sim/lane/vexa-lane", soak_work,
                     "soak on a folder that is no build")


def soak_lane_ends_early(work):
    """A lane that ends early: the soak prints its last lines as the lane wrote
    them, at once and in its failure, whatever they say."""
    build = os.path.join(work, "fake-build")
    os.makedirs(os.path.join(build, "sim", "lane"))
    os.makedirs(os.path.join(build, "src", "ui"))
    lane = os.path.join(build, "sim", "lane", "vexa-lane")
    with open(lane, "w") as f:
        f.write("#!/bin/sh\n[ \"$1\" = --check ] && exit 0\n"
                "echo 'lane: entry lane, seed 1, run folder somewhere'\n"
                "echo 'lane: the broker would not have it'\n"
                "echo 'lane: | Error: Address already in use'\n"
                "exit 1\n")
    terminal = os.path.join(build, "src", "ui", "vexa-terminal-ui")
    with open(terminal, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    for program in (lane, terminal):
        os.chmod(program, 0o755)
    out, code, group = run_in_own_group([os.path.join(ROOT, "scripts", "soak"), "--build", build, "--work",
                                         os.path.join(work, "early"), "--lanes", "1", "--passages", "1",
                                         "--types", "entry", "--drain", "0"], 120, "the soak of a lane that ends early")
    print(out, flush=True)
    check(code == 1, "the soak of a lane that ends early ended with code %s" % code)
    check(re.search(r"^L1/entry: the lane ended with code 1; its last lines:\n  lane: entry lane, seed 1, run folder "
                    r"somewhere\n  lane: the broker would not have it\n  lane: \| Error: Address already in use$",
                    out, re.M), "the soak did not print the lane's last lines when it ended")
    check(re.search(r"^FAIL L1/entry: the lane ended with code 1; its last lines:\n(    .*\n)*"
                    r"    lane: \| Error: Address already in use$", out, re.M),
          "the soak's failure does not show the lane's last lines")
    nothing_left(group, "the soak of a lane that ends early")


def unknown_terminal_option(work):
    """The terminal cannot start: the lane gives up after three starts, with its cause."""
    run_dir = os.path.join(work, "bogus")
    args = [os.path.join(ROOT, "scripts", "run-lane"), BUILD, run_dir, "--trucks", "2", "--seed", "20",
            "--", "--bogus"]
    env = lane_env()
    out, code, group = run_in_own_group(args, RUN_LIMIT, "the lane with --bogus", env)
    print(out, flush=True)
    check(code not in (0, None), "the lane with --bogus ended with code %s" % code)
    check(re.search(r"^lane: the terminal ended by itself 3 times in a row within \d+ s of its start \(last: exit 1\); "
                    r"it is not started again$", out, re.M), "the lane did not say that it gave the terminal up")
    check(re.search(r"^lane: \| .*Unknown option 'bogus'", out, re.M), "the lane did not print the terminal's cause")
    check(len(re.findall(r"^lane: terminal started pid=", out, re.M)) == 3, "the terminal was not started 3 times")
    check(re.search(r"^summary lane=entry .* terminal_starts=3$", out, re.M), "no summary, or not 3 starts")
    nothing_left(group, "the lane with --bogus")


def main():
    with tempfile.TemporaryDirectory(prefix="vt-mistakes-") as work:
        lane_options(work)
        lane_help_and_check(work)
        soak_options(work)
        soak_lane_ends_early(work)
        unknown_terminal_option(work)
    print("mistakes test: %s" % ("FAILED" if failures else "OK"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
