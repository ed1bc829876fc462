"""The harness itself: a gateway whose start fails stops what it started and
says why, closing a gateway stops its daemon with every process below it,
and the runner (run_e2e.py) fails a test that leaves a process behind,
naming it."""
import os
import random
import shutil
import subprocess
import tempfile
import textwrap
import unittest

import processes
from gateway_harness import BASES, PYTHON, Gateway, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))


def running_with(argument):
    """The processes of the machine whose command line holds argument."""
    return [int(pid) for pid in os.listdir("/proc")
            if pid.isdigit() and argument in processes.command_line(int(pid)).split()]


class FailedStartTest(unittest.TestCase):
    def test_a_failed_start_stops_what_it_started_and_says_why(self):
        before = processes.descendants()
        gw = Gateway({"IncomingSessions": "x"})
        self.addCleanup(gw.close)
        relay = gw.relay.process.pid
        with self.assertRaises(AssertionError) as raised:
            gw.start()
        self.assertIn("vestra ended (exit code 66): ", str(raised.exception))
        self.assertIn("Error in config file.", str(raised.exception))
        self.assertFalse(processes.alive(relay))
        self.assertEqual({p: s for p, s in processes.descendants().items() if before.get(p) != s}, {})
        self.assertFalse(os.path.exists(gw.root))


@unittest.skipUnless(BASES and os.path.exists(os.path.join(BASES, "zeb.set")), "the bundled base set is not built")
class CloseTest(unittest.TestCase):
    def test_close_stops_the_daemon_with_every_process_below_it(self):
        for detached in (False, True):
            with self.subTest(detached=detached):
                gw = Gateway()
                self.addCleanup(gw.close)
                if detached:
                    # A test's own start as a daemon, named by the pid file.
                    command = [c for c in gw.command(["-p", gw.pid_file]) if c not in ("-n", "-d")]
                    subprocess.run(command, check=True, timeout=60, capture_output=True)
                    with open(gw.pid_file) as f:
                        daemon = int(f.read())
                else:
                    daemon = gw.start().process.pid
                self.assertTrue(gw.wait_log('Manager "Send" started.'))
                below = processes.descendants(daemon)
                self.assertTrue(below, "no engine process runs")
                gw.close()
                self.assertFalse(processes.alive(daemon))
                self.assertEqual([p for p, s in below.items() if processes.alive(p, s)], [])
                self.assertFalse(processes.alive(gw.relay.process.pid))


class LeftoverTest(unittest.TestCase):
    """A module whose tests leave processes behind (sleeps with a mark of
    this run, so that they are told from any other), run by the runner."""

    def test_the_runner_fails_a_test_that_leaves_a_process_behind_naming_it(self):
        mark = "%d.%06d" % (900, random.randrange(10 ** 6))
        child, detached, shared = (mark + "1", mark + "2", mark + "3")
        folder = tempfile.mkdtemp(prefix="vestra-e2e-runner-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "leaving.py"), "w") as f:
            f.write(textwrap.dedent("""\
                import subprocess
                import unittest


                class Leaving(unittest.TestCase):
                    def test_child(self):
                        subprocess.Popen(["sleep", "%s"])

                    def test_detached(self):
                        subprocess.run(["setsid", "-f", "sleep", "%s"], check=True)

                    def test_clean(self):
                        subprocess.run(["true"], check=True)


                class SharedProcess(unittest.TestCase):
                    @classmethod
                    def setUpClass(cls):
                        cls.process = subprocess.Popen(["sleep", "%s"])

                    def test_shared_process_runs(self):
                        self.assertIsNone(self.process.poll())
                """ % (child, detached, shared)))
        env = dict(os.environ, PYTHONPATH=HERE, PYTHONDONTWRITEBYTECODE="1", E2E_SETTLE_SECONDS="0.5")
        result = subprocess.run([PYTHON, os.path.join(HERE, "run_e2e.py"), "-v", "leaving"], cwd=folder, env=env,
                                capture_output=True, text=True, timeout=120)
        output = result.stderr
        self.assertEqual(result.returncode, 1, output)
        for test, sleep in (("test_child", child), ("test_detached", detached)):
            self.assertRegex(output, r"FAIL: %s .*\n-+\nAssertionError: the test left processes behind: \d+ \(\w+\): "
                             r"sleep %s\n" % (test, sleep))
        self.assertNotIn("FAIL: test_clean", output)
        self.assertNotIn("FAIL: test_shared_process_runs", output)
        self.assertRegex(output, r"processes left behind when the tests ended: \d+ \(\w+\): sleep %s\n" % shared)
        # Every one of them was stopped.
        self.assertTrue(wait_for(lambda: not any(running_with(s) for s in (child, detached, shared)), 10))


if __name__ == "__main__":
    unittest.main()
