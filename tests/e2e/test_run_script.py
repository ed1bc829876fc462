"""scripts/run as the README describes it: the gateway and the capture relay
come up, a message sent with swaks lands in the delivered folder, and Ctrl-C
(SIGINT) stops both and leaves the queue folder."""
import hashlib
import os
import pwd
import shutil
import signal
import smtplib
import stat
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


def start_script(run_dir, port, relay_port):
    # As root, scripts/run gives the gateway its owner user (-u).
    env = dict(vestra_env(["-u"] if IS_ROOT else []), VESTRA_RUN_DIR=run_dir, VESTRA_PORT=str(port),
               VESTRA_RELAY_PORT=str(relay_port))
    if BUILD:
        env["VESTRA_BUILD_DIR"] = BUILD
    return subprocess.Popen([os.path.join(SOURCE, "scripts", "run")], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)


def stop_script(script):
    if script.poll() is None:
        os.killpg(script.pid, signal.SIGKILL)
        script.wait()


class RunScriptTest(unittest.TestCase):
    def test_run_relay_and_stop(self):
        run_dir = tempfile.mkdtemp(prefix="vestra-run-")
        port, relay_port = free_port(), free_port()
        script = start_script(run_dir, port, relay_port)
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
            stop_script(script)
            shutil.rmtree(run_dir, ignore_errors=True)


@unittest.skipUnless(IS_ROOT, "only a run as root hands folders to another user")
class RunScriptAsRootTest(unittest.TestCase):
    """The owner user (what a hostile attachment could become) may leave
    links anywhere it could write in an earlier run; scripts/run as root
    writes, changes or follows none of them."""

    def setUp(self):
        try:
            self.owner = pwd.getpwnam("zumuser")
        except KeyError:
            self.skipTest("scripts/deps makes the user zumuser")
        self.run_dir = tempfile.mkdtemp(prefix="vestra-run-")
        self.victims = tempfile.mkdtemp(prefix="vestra-victims-")
        os.chmod(self.victims, 0o755)
        self.files = {}
        for name in ("config", "queued", "base", "log"):
            path = os.path.join(self.victims, name)
            with open(path, "w") as f:
                f.write("root's own " + name)
            os.chmod(path, 0o644)
            os.utime(path, (1000000000, 1000000000))
            self.files[path] = self.describe(path)
        self.script = None

    def tearDown(self):
        if self.script is not None:
            stop_script(self.script)
        shutil.rmtree(self.run_dir, ignore_errors=True)
        shutil.rmtree(self.victims, ignore_errors=True)

    @staticmethod
    def describe(path):
        st = os.lstat(path)
        content = None
        if stat.S_ISREG(st.st_mode):
            with open(path) as f:
                content = f.read()
        return (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), st.st_mtime, content)

    def give_to_owner(self, path):
        os.lchown(path, self.owner.pw_uid, self.owner.pw_gid)

    def plant(self, relative, target):
        link = os.path.join(self.run_dir, relative)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(target, link)
        self.give_to_owner(link)

    def the_old_layout(self):
        # An earlier run gave the whole working folder to the owner user.
        for folder in ("queue", "bases", "log", "control"):
            os.makedirs(os.path.join(self.run_dir, folder), exist_ok=True)
        for top, folders, files in os.walk(self.run_dir):
            for name in folders + files:
                self.give_to_owner(os.path.join(top, name))
        self.give_to_owner(self.run_dir)

    def assert_victims_untouched(self):
        for path, before in self.files.items():
            self.assertEqual(self.describe(path), before, path)

    def test_links_left_by_the_owner_user_are_never_followed(self):
        self.the_old_layout()
        self.plant("vestra.conf", os.path.join(self.victims, "config"))
        self.plant("queue/planted", os.path.join(self.victims, "queued"))
        self.plant("bases/vestra.zeb", os.path.join(self.victims, "base"))
        port, relay_port = free_port(), free_port()
        self.script = start_script(self.run_dir, port, relay_port)
        self.assertTrue(wait_for(lambda: (port_open(port) and port_open(relay_port)) or self.script.poll() is not None,
                                 300))
        self.assertIsNone(self.script.poll(), self.script.stdout.read() if self.script.poll() is not None else "")
        self.assert_victims_untouched()
        # The working folder and the configuration are root's; the folders
        # the gateway writes are the owner user's.
        self.assertEqual(os.lstat(self.run_dir).st_uid, 0)
        conf = os.lstat(os.path.join(self.run_dir, "vestra.conf"))
        self.assertTrue(stat.S_ISREG(conf.st_mode))
        self.assertEqual(conf.st_uid, 0)
        self.assertEqual(os.lstat(os.path.join(self.run_dir, "queue")).st_uid, self.owner.pw_uid)
        self.assertEqual(os.lstat(os.path.join(self.run_dir, "bases")).st_uid, 0)
        os.killpg(self.script.pid, signal.SIGINT)
        self.script.communicate(timeout=60)
        self.assert_victims_untouched()

    def test_a_folder_replaced_by_a_link_is_refused(self):
        self.the_old_layout()
        shutil.rmtree(os.path.join(self.run_dir, "control"))
        self.plant("control", self.victims)
        self.plant("log/vestra.log", os.path.join(self.victims, "log"))
        before = self.describe(self.victims)
        self.script = start_script(self.run_dir, free_port(), free_port())
        output, _ = self.script.communicate(timeout=600)
        self.assertNotEqual(self.script.returncode, 0, output)
        self.assertIn("is not a folder of its own", output)
        self.assertEqual(self.describe(self.victims), before)
        self.assert_victims_untouched()

@unittest.skipUnless(IS_ROOT, "only a run as root gives the gateway an owner user that a folder can shut out")
class RunScriptFromAPrivateFolderTest(unittest.TestCase):
    """A clone where the owner user cannot enter (under root's home, mode
    0700) and a temporary folder of mode 0700: scripts/run works in a folder
    that user can reach, names it, and mail flows: a clean message is
    delivered and an EICAR message blocked."""

    def setUp(self):
        try:
            pwd.getpwnam("zumuser")
        except KeyError:
            self.skipTest("scripts/deps makes the user zumuser")
        self.private = tempfile.mkdtemp(prefix="vestra-private-")  # mode 0700
        self.clone = os.path.join(self.private, "clone")
        # What scripts/run reads of a clone; the build folder is this tree's.
        for folder in ("scripts", "etc", os.path.join("tools", "capture_relay")):
            shutil.copytree(os.path.join(SOURCE, folder), os.path.join(self.clone, folder), symlinks=True)
        self.tmp = os.path.join(self.private, "tmp")
        os.mkdir(self.tmp, 0o700)
        digest = hashlib.sha256(os.path.realpath(self.clone).encode()).hexdigest()[:12]
        self.run_dir = "/var/lib/vestra-run/clone-" + digest
        self.script = None

    def tearDown(self):
        if self.script is not None:
            stop_script(self.script)
        shutil.rmtree(self.run_dir, ignore_errors=True)
        shutil.rmtree(self.private, ignore_errors=True)

    def test_mail_flows_from_a_clone_the_owner_user_cannot_enter(self):
        port, relay_port = free_port(), free_port()
        env = dict(vestra_env(["-u"]), VESTRA_PORT=str(port), VESTRA_RELAY_PORT=str(relay_port), TMPDIR=self.tmp,
                   TMP=self.tmp, TEMP=self.tmp)
        env.pop("VESTRA_RUN_DIR", None)
        if BUILD:
            env["VESTRA_BUILD_DIR"] = BUILD
        self.script = subprocess.Popen([os.path.join(self.clone, "scripts", "run")], env=env, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.assertTrue(wait_for(lambda: (port_open(port) and port_open(relay_port)) or self.script.poll() is not None,
                                 300), "the gateway did not come up")
        self.assertIsNone(self.script.poll(), self.script.stdout.read() if self.script.poll() is not None else "")
        self.assertTrue(wait_for(lambda: log_has(self.run_dir, "Initializing completed."), 60))
        eicar = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
        with smtplib.SMTP("127.0.0.1", port, timeout=60) as client:
            client.sendmail("alice@example.org", ["bob@example.com"],
                            b"Subject: clean\r\nMessage-ID: <clean@example.org>\r\n\r\nHello, Bob.\r\n")
            client.sendmail("alice@example.org", ["bob@example.com"],
                            b"Subject: infected\r\nContent-Type: application/octet-stream\r\n\r\n" + eicar + b"\r\n")
        self.assertTrue(wait_for(lambda: log_has(self.run_dir, 'status="DETECTED", names="EICAR-Test-File"') and
                                 log_has(self.run_dir, 'status="CLEAN"'), 120))
        delivered = os.path.join(self.run_dir, "delivered")

        def messages():
            found = []
            for name in os.listdir(delivered):
                if name.endswith(".eml"):
                    with open(os.path.join(delivered, name), "rb") as f:
                        found.append(f.read())
            return found

        # The clean message and the three notices (administrator, sender,
        # recipient) arrive, in whatever order the queue sends them; the
        # infected message reaches nobody.
        self.assertTrue(wait_for(lambda: len(messages()) >= 4, 120), "%d messages delivered" % len(messages()))
        self.assertTrue(any(b"Hello, Bob." in m for m in messages()))
        self.assertFalse(any(b"EICAR-STANDARD" in m for m in messages()))
        os.killpg(self.script.pid, signal.SIGINT)
        output, _ = self.script.communicate(timeout=60)
        self.assertEqual(self.script.returncode, 0, output)
        self.assertIn("zumuser cannot enter %s: the working folder is %s" % (self.clone, self.run_dir), output)
        self.assertIn("temporary files go to %s/tmp" % self.run_dir, output)
        self.assertNotIn("Permission denied", output)

    def test_a_working_folder_out_of_the_owner_users_reach_stops_at_once(self):
        run_dir = os.path.join(self.private, "run")
        env = dict(vestra_env(["-u"]), VESTRA_RUN_DIR=run_dir, VESTRA_PORT=str(free_port()),
                   VESTRA_RELAY_PORT=str(free_port()))
        if BUILD:
            env["VESTRA_BUILD_DIR"] = BUILD
        result = subprocess.run([os.path.join(SOURCE, "scripts", "run")], env=env, capture_output=True, text=True,
                                timeout=600)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn("zumuser cannot enter %s, so it cannot reach the working folder %s" % (self.private, run_dir),
                      result.stderr)
        self.assertIn("choose a VESTRA_RUN_DIR that it can reach", result.stderr)
        self.assertFalse(os.path.exists(run_dir))


if __name__ == "__main__":
    unittest.main()
