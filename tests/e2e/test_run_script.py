"""scripts/run as the README describes it: the gateway and the capture relay
come up, a message sent with swaks lands in the delivered folder, and Ctrl-C
(SIGINT) stops both and leaves the queue folder."""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from gateway_harness import IS_ROOT, free_port, port_open, vestra_env, wait_for

SOURCE = os.environ.get("VESTRA_SOURCE", "../..")
BUILD = os.environ.get("VESTRA_BUILD_DIR", "")


def log_has(run_dir, text):
    try:
        with open(os.path.join(run_dir, "log", "vestra.log"), errors="replace") as f:
            return text in f.read()
    except FileNotFoundError:
        return False


class RunScriptTest(unittest.TestCase):
    def test_run_relay_and_stop(self):
        run_dir = tempfile.mkdtemp(prefix="vestra-run-")
        port, relay_port = free_port(), free_port()
        # As root, scripts/run gives the gateway its owner user (-u).
        env = dict(vestra_env(["-u"] if IS_ROOT else []), VESTRA_RUN_DIR=run_dir, VESTRA_PORT=str(port),
                   VESTRA_RELAY_PORT=str(relay_port))
        if BUILD:
            env["VESTRA_BUILD_DIR"] = BUILD
        script = subprocess.Popen([os.path.join(SOURCE, "scripts", "run")], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, start_new_session=True)
        try:
            self.assertTrue(wait_for(lambda: port_open(port) and port_open(relay_port), 300),
                            "the gateway did not come up")
            self.assertTrue(wait_for(lambda: log_has(run_dir, "Initializing completed."), 60))
            # Scanning off: the test does not depend on the engine.
            with open(os.path.join(run_dir, "control", ".c_avir_off"), "w"):
                pass
            self.assertTrue(wait_for(lambda: log_has(run_dir, 'Manager "Empty" started.'), 30))
            swaks = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % port, "--from", "alice@example.org",
                                    "--to", "bob@example.com", "--body", "Hello, Bob."],
                                   capture_output=True, text=True, timeout=60)
            self.assertEqual(swaks.returncode, 0, swaks.stdout)
            delivered = os.path.join(run_dir, "delivered")
            self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(delivered, "1.eml")), 30))
            with open(os.path.join(delivered, "1.eml"), "rb") as f:
                self.assertIn(b"Hello, Bob.", f.read())
            # Ctrl-C reaches the whole foreground group.
            os.killpg(script.pid, signal.SIGINT)
            output, _ = script.communicate(timeout=60)
            self.assertEqual(script.returncode, 0, output)
            self.assertIn("Shutting down completed.", output)
            self.assertFalse(port_open(port))
            self.assertFalse(port_open(relay_port))
            self.assertTrue(os.path.isdir(os.path.join(run_dir, "queue", "env")))
        finally:
            if script.poll() is None:
                os.killpg(script.pid, signal.SIGKILL)
                script.wait()
            shutil.rmtree(run_dir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
