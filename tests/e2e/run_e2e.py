"""Runs end-to-end test modules as "python3 -m unittest" does, with the same
arguments ("run_e2e.py -v test_relay -k WORD"), and makes sure no test
leaves a process behind: a process that a test started and that still runs
once the test and its clean-ups are over is killed, and the test fails,
naming it. What still runs when every test is over (a class's fixture that
was not stopped) is killed too, and fails the run.

Processes on their way out get E2E_SETTLE_SECONDS (15) to end first.

Exit status: 0 when every test passed, 1 when one failed, 5 when no test
ran (a -k that matched none), 77 when every test was skipped (not root, or
nothing built to test with), which ctest shows as skipped.
"""
import os
import sys
import unittest

import gateway_harness
import processes

NONE_RAN = 5
SKIPPED = 77
SETTLE_SECONDS = float(os.environ.get("E2E_SETTLE_SECONDS", "15"))


class LeftoverCheckingResult(unittest.TextTestResult):
    """A test's new processes, those not below a process that ran before it
    (a daemon a class shares between its tests), must be gone once it ends."""

    def startTest(self, test):
        self.before = processes.descendants()
        super().startTest(test)

    def stopTest(self, test):
        left = processes.settle(self.new_processes, SETTLE_SECONDS)
        if left:
            report = "the test left processes behind: " + "; ".join(processes.describe(p) for p in sorted(left))
            processes.stop(left)
            self.addFailure(test, (AssertionError, AssertionError(report), None))
        super().stopTest(test)

    def new_processes(self):
        now = processes.descendants()
        parents = processes.parents(now)
        new = {}
        for pid, start in now.items():
            if self.before.get(pid) == start:
                continue
            # Below a process that ran before the test: that one's own.
            ancestor = parents.get(pid)
            while ancestor in now and self.before.get(ancestor) != now[ancestor]:
                ancestor = parents.get(ancestor)
            if ancestor not in now:
                new[pid] = start
        return new


class LeftoverCheckingRunner(unittest.TextTestRunner):
    resultclass = LeftoverCheckingResult


def main(argv):
    # Test modules are found in the working folder, as with "-m unittest".
    sys.path.insert(0, os.getcwd())
    processes.become_subreaper()
    program = unittest.main(module=None, argv=argv, testRunner=LeftoverCheckingRunner, exit=False)
    result = program.result
    gateway_harness.close_all()
    left = processes.settle(processes.descendants, SETTLE_SECONDS)
    if left:
        print("processes left behind when the tests ended: " + "; ".join(processes.describe(p) for p in sorted(left)),
              file=sys.stderr)
        processes.stop(left)
        return 1
    if not result.wasSuccessful():
        return 1
    if not result.testsRun:
        print("no test ran", file=sys.stderr)
        return NONE_RAN
    if result.testsRun and len(result.skipped) == result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
