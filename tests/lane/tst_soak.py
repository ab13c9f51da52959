#!/usr/bin/env python3
"""A short soak on this build: ten passages on each lane type over two lanes
at once, with faults injected from a fixed seed (scripts/soak). The soak checks
its own table (nothing stuck, no transaction lost or sent twice, the cards add
up, no ERROR line outside the allow-list, no sanitizer report); this test
checks that it ran, met the faults it was seeded for, and that nothing the run
started outlives it: no process of its own session and process group is left."""

import os
import re
import sys
import tempfile

# The lane test's helpers: its failure list and check, the run in a group of its own and the leftover check.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tst_lane import ROOT, BUILD, check, failures, nothing_left, run_in_own_group  # noqa: E402

RUN_LIMIT = 500  # seconds; CTest's own limit is above it
SEED = 23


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
    print("soak test: %s" % ("FAILED" if failures else "OK"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
