#!/usr/bin/env python3
"""The benchmark loop (scripts/run-bench, which scripts/bench runs after
building) on build folders of stub benchmarks: every program bench_* runs,
folders beside them (bench_x_autogen) and plain files do not; a line as each
starts, printed before it ends, and its result as it ends; a failed
benchmark (exit code, signal, an error it reports) does not stop the others
and makes the exit code 1, as one that ran no case (or only listed its
cases) does; a name that is no benchmark, or a folder with none, is refused
with one line and code 2.
Given a build folder with the benchmarks built, the real ones: a filter that
matches none of a program's cases, a flag none of them knows, and a ratio one
of whose two sides did not run."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
LOOP = os.path.join(ROOT, "scripts", "run-bench")
LIMIT = 60  # seconds for one run of the loop
BUILD = os.path.realpath(sys.argv[1]) if len(sys.argv) > 1 else None

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL: " + text, flush=True)
    return condition


OK = "#!/bin/sh\necho \"BM_Stub/$(basename \"$0\") 12 ns 12 ns 1000\"\n"
FAILS = "#!/bin/sh\necho 'BM_Fails 1 ns'\nexit 3\n"
ERROR = "#!/bin/sh\necho \"BM_Drain/10 ERROR OCCURRED: 'not every transaction was accepted'\"\n"
KILLED = "#!/bin/sh\nkill -9 $$\n"
# As a benchmark whose filter matched none of its cases.
NO_CASE = "#!/bin/sh\necho 'Failed to match any benchmarks against regex: BM_Nomatch' >&2\necho 'ran no case' >&2\nexit 1\n"
# Ends only once the test has seen its start line: a start line held back
# until the benchmark ends would leave it waiting.
WAITS = "#!/bin/sh\nwhile [ ! -e \"$(dirname \"$0\")/../go\" ]; do sleep 0.05; done\necho BM_Slow 1 s\n"


def build_folder(work, name, benches):
    """A build folder whose bench/ holds the stubs, an autogen folder, a
    plain file and a program that is no benchmark."""
    folder = os.path.join(work, name)
    bench = os.path.join(folder, "bench")
    os.makedirs(os.path.join(bench, "bench_x_autogen", "include"))
    os.chmod(os.path.join(bench, "bench_x_autogen"), 0o755)
    with open(os.path.join(bench, "bench_notes.txt"), "w") as f:
        f.write("not a program\n")
    for program, text in [("bare_window", OK)] + benches:
        path = os.path.join(bench, program)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    return folder


def run_loop(args, release=None, env=None):
    """Runs the loop on `args`; `release`, when given, is the benchmark whose
    start line lets it end. Returns (output, exit code, whether that start
    line came while the benchmark ran)."""
    proc = subprocess.Popen([LOOP] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1,
                            start_new_session=True, env=env)
    timer = threading.Timer(LIMIT, lambda: os.killpg(proc.pid, signal.SIGKILL))
    timer.start()
    lines = []
    started_early = False
    for line in proc.stdout:
        lines.append(line.rstrip("\n"))
        if release and re.match(r"^bench: \[\d+/\d+\] %s started$" % release, lines[-1]):
            started_early = True
            open(os.path.join(args[0], "go"), "w").close()
    proc.wait()
    timer.cancel()
    check(proc.returncode != -signal.SIGKILL, "the loop on %s did not end within %d s" % (args, LIMIT))
    return "\n".join(lines), proc.returncode, started_early


def whole_set(work):
    """Every benchmark runs in name order, each between its two lines; only
    programs named bench_*."""
    folder = build_folder(work, "all-ok", [("bench_a", OK), ("bench_slow", WAITS), ("bench_z", OK)])
    out, code, started_early = run_loop([folder], release="bench_slow")
    print(out, flush=True)
    check(code == 0, "all-ok: exit code %s, not 0" % code)
    check(started_early, "all-ok: no start line for bench_slow while it ran")
    check(re.search(r"^bench: \[1/3\] bench_a started\nBM_Stub/bench_a 12 ns 12 ns 1000\n"
                    r"bench: \[1/3\] bench_a ok in \d+ s\n"
                    r"bench: \[2/3\] bench_slow started\nBM_Slow 1 s\nbench: \[2/3\] bench_slow ok in \d+ s\n"
                    r"bench: \[3/3\] bench_z started\nBM_Stub/bench_z 12 ns 12 ns 1000\n"
                    r"bench: \[3/3\] bench_z ok in \d+ s\nbench: all 3 ran in \d+ s$", out),
          "all-ok: the lines are not the three benchmarks' in order")
    for word in ("autogen", "bench_notes", "bare_window", "Is a directory", "Permission denied"):
        check(word not in out, "all-ok: %r in the output" % word)


def failures_do_not_stop(work):
    """A failed benchmark, however it fails, is named; the ones after it run."""
    cases = [
        ("exit-code", FAILS, r"FAILED: exit code 3"),
        ("signal", KILLED, r"FAILED: ended by signal 9"),
        ("reported-error", ERROR, r"FAILED: 1 case\(s\) reported an error"),
        ("no-case", NO_CASE, r"ran no case"),
    ]
    for what, text, result in cases:
        folder = build_folder(work, what, [("bench_a", OK), ("bench_b", text), ("bench_c", OK)])
        out, code, _ = run_loop([folder])
        check(code == 1, "%s: exit code %s, not 1" % (what, code))
        check(re.search(r"^bench: \[2/3\] bench_b %s in \d+ s$" % result, out, re.M),
              "%s: no line for bench_b's failure: %r" % (what, out))
        check(re.search(r"^bench: \[3/3\] bench_c ok in \d+ s$", out, re.M), "%s: bench_c did not run after it" % what)
        check(re.search(r"^bench: 1 of 3 failed \(bench_b\) in \d+ s$", out, re.M), "%s: no closing line" % what)


# As a benchmark asked to list its cases: their names, no case run, code 0.
LISTS = ("#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --benchmark_list_tests|--benchmark_list_tests=true)\n"
         "echo BM_Stub/1; echo BM_Stub/2; exit 0;; esac; done\necho 'BM_Stub/1 12 ns 12 ns 1000'\n")


def listed_only(work):
    """Cases listed but none run (BENCH_ARGS asks for the list): "ran no case",
    whatever the program's code; a list flag turned off runs them."""
    folder = build_folder(work, "listed", [("bench_a", LISTS)])
    # (BENCH_ARGS, the result line's word, exit code)
    cases = [
        ("--benchmark_list_tests", "ran no case", 1),
        ("--benchmark_list_tests=true", "ran no case", 1),
        ("--benchmark_list_tests=false", "ok", 0),
        ("--benchmark_list_tests --benchmark_list_tests=0", "ok", 0),
        ("", "ok", 0),
    ]
    for args, result, expected in cases:
        out, code, _ = run_loop([folder], env=dict(os.environ, BENCH_ARGS=args))
        check(code == expected, "BENCH_ARGS=%r: exit code %s, not %d: %r" % (args, code, expected, out))
        check(re.search(r"^bench: \[1/1\] bench_a %s in \d+ s$" % result, out, re.M),
              "BENCH_ARGS=%r: no line %r: %r" % (args, result, out))
        check(("all 1 ran" in out) == (expected == 0), "BENCH_ARGS=%r: closing line %r" % (args, out))


def none_ran(work):
    """A set in which no benchmark ran a case is no success."""
    folder = build_folder(work, "none-ran", [("bench_a", NO_CASE), ("bench_b", NO_CASE)])
    out, code, _ = run_loop([folder])
    check(code == 1, "none-ran: exit code %s, not 1" % code)
    check(len(re.findall(r"^bench: \[\d/2\] bench_\w ran no case in \d+ s$", out, re.M)) == 2,
          "none-ran: not two lines of no case: %r" % out)
    check(re.search(r"^bench: 2 of 2 failed \(bench_a bench_b\) in \d+ s$", out, re.M) and "all 2 ran" not in out,
          "none-ran: the closing line does not count them: %r" % out)


def real_benchmarks(work):
    """The build's own benchmarks: each says when its filter ran no case, and
    refuses a flag it does not know before running any; the round-trip ratio
    with one side left out is not measured."""
    folder = os.path.join(BUILD, "bench")
    names = sorted(n for n in os.listdir(folder) if n.startswith("bench_") and os.path.isfile(os.path.join(folder, n))
                   and os.access(os.path.join(folder, n), os.X_OK)) if os.path.isdir(folder) else []
    if not check(names, "no benchmark built in %s" % folder):
        return
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    for what, args in (("no case matched", "--benchmark_filter=BM_Nomatch"),
                       ("cases listed", "--benchmark_list_tests")):
        out, code, _ = run_loop([BUILD], env=dict(env, BENCH_ARGS=args))
        print(out, flush=True)
        check(code == 1, "%s: exit code %s, not 1" % (what, code))
        for i, name in enumerate(names, 1):
            check(re.search(r"^bench: \[%d/%d\] %s ran no case in \d+ s$" % (i, len(names), name), out, re.M),
                  "%s: no line of no case for %s" % (what, name))
        check(re.search(r"^bench: %d of %d failed " % (len(names), len(names)), out, re.M),
              "%s: the closing line does not count them" % what)
    for name in names:
        proc = subprocess.run([os.path.join(folder, name), "--benchmark_filter=BM_Nomatch", "--no_such_flag"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=LIMIT, env=env)
        check(proc.returncode == 2 and "unrecognized command-line flag: --no_such_flag" in proc.stdout
              and "ran no case" not in proc.stdout, "%s with an unknown flag: code %s, %r"
              % (name, proc.returncode, proc.stdout[-300:]))
    if "bench_mqtt" in names and shutil.which("mosquitto"):
        proc = subprocess.run([os.path.join(folder, "bench_mqtt"), "--benchmark_filter=BM_BareRoundTrip",
                               "--benchmark_min_time=0.01"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=LIMIT, env=env)
        check(proc.returncode == 0 and re.search(r"executeRpc not measured, bare libmosquitto [\d.]+ us, "
                                                 r"ratio not measured \(target <= 1\.5\)", proc.stdout),
              "bench_mqtt with one side: code %s, %r" % (proc.returncode, proc.stdout[-400:]))


def mistakes(work):
    """A name that is no benchmark (a folder, a file, nothing) and a folder
    with none: one line, code 2, nothing run."""
    folder = build_folder(work, "named", [("bench_a", OK)])
    empty = os.path.join(work, "empty")
    os.makedirs(os.path.join(empty, "bench", "bench_y_autogen"))
    cases = [
        ([folder, "bench_x_autogen"], r'^run-bench: .*/named/bench has no benchmark "bench_x_autogen" '
                                      r'\(known: bench_a \)$'),
        ([folder, "bench_notes.txt"], r'^run-bench: .* has no benchmark "bench_notes.txt"'),
        ([folder, "bench_a", "bench_nosuch"], r'^run-bench: .* has no benchmark "bench_nosuch"'),
        ([folder, "../bench/bench_a"], r'^run-bench: .* has no benchmark "../bench/bench_a"'),
        ([empty], r"^run-bench: .*/empty/bench holds no benchmark \(scripts/bench builds them\)$"),
        ([], r"^run-bench: usage: "),
    ]
    for args, expected in cases:
        out, code, _ = run_loop(args)
        lines = out.splitlines()
        check(code == 2, "%s: exit code %s, not 2" % (args, code))
        check(len(lines) == 1 and re.search(expected, lines[0]), "%s: %r does not match %r" % (args, out, expected))
        check("BM_Stub" not in out, "%s: a benchmark ran" % args)


def main():
    with tempfile.TemporaryDirectory(prefix="vt-benchloop-") as work:
        whole_set(work)
        failures_do_not_stop(work)
        listed_only(work)
        none_ran(work)
        mistakes(work)
        if BUILD:
            real_benchmarks(work)
    print("bench loop test: %s" % ("FAILED" if failures else "OK"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
