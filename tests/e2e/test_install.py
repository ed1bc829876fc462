"""The build as a packager uses it: "cmake --install" into an empty prefix,
then the installed vestra on the installed sample configuration relays a
message; and the programs trust the build's own key only, so a base set
signed with the test key (whose private half is in the source tree) does not
load."""
import os
import pwd
import shutil
import signal
import smtplib
import subprocess
import tempfile
import unittest

from gateway_harness import (CaptureRelay, Gateway, IS_ROOT, OWNER, free_port, message, vestra_env,
                             wait_for)

BUILD = os.environ.get("VESTRA_BUILD_DIR", "")
SOURCE = os.environ.get("VESTRA_SOURCE", "")
BASEBUILD = os.environ.get("BASEBUILD", "")
MODULES = os.environ.get("VESTRA_BASES_MODULES", "")
TEST_KEY = os.environ.get("VESTRA_TEST_SIGN_KEY", "") + ".key"
PROGRAM_KEY = os.environ.get("VESTRA_PROGRAM_KEY", "")


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="vestra-install-")
        os.chmod(self.prefix, 0o755)
        self.relay = None
        self.process = None

    def tearDown(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process and self.process.stderr:
            self.process.stderr.close()
        if self.relay:
            self.relay.stop()
        shutil.rmtree(self.prefix, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_installed_gateway_relays_a_message(self):
        result = subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix], capture_output=True,
                                text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for program in ("vestra", "orvalle", "tplverify"):
            self.assertTrue(os.access(self.path("bin", program), os.X_OK), program)
        for name in ("admin.tpl", "sender.tpl", "recipient.tpl", "placeholder.tpl", "dsn.tpl"):
            self.assertTrue(os.path.isfile(self.path("etc", "vestra", "templates", name)), name)
        self.assertTrue(os.path.isfile(self.path("share", "vestra", "bases", "zeb.set")))
        self.assertEqual(os.stat(self.path("var", "lib", "vestra", "control")).st_mode & 0o777, 0o700)

        config = self.path("etc", "vestra", "vestra.conf")
        with open(config) as f:
            text = f.read()
        self.assertNotRegex(text, "@(ETC|RUN)@")
        self.assertIn("BasesPath=%s\n" % self.path("share", "vestra", "bases"), text)
        self.assertIn("LogFilename=%s\n" % self.path("var", "log", "vestra", "vestra.log"), text)
        self.assertIn("QueuePath=%s\n" % self.path("var", "lib", "vestra", "queue"), text)
        self.assertIn("DSNTemplate=%s\n" % self.path("etc", "vestra", "templates", "dsn.tpl"), text)

        # Free ports in place of the sample's fixed ones: other runs may hold those.
        port = free_port()
        self.relay = CaptureRelay(os.path.join(self.prefix, "delivered"))
        text = text.replace("ListenOn=127.0.0.1:2525", "ListenOn=127.0.0.1:%d" % port)
        text = text.replace("[127.0.0.1:2526]", "[127.0.0.1:%d]" % self.relay.port)
        with open(config, "w") as f:
            f.write(text)
        owner_args = ["-o"]
        if IS_ROOT:
            # Started as root, the gateway runs as its owner user, which owns
            # the working folders and the log, and reads the configuration.
            entry = pwd.getpwnam(OWNER)
            os.chown(config, 0, entry.pw_gid)
            for top in (self.path("var", "lib", "vestra"), self.path("var", "log", "vestra")):
                for folder, dirs, files in os.walk(top):
                    for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                        os.chown(name, entry.pw_uid, entry.pw_gid)
            owner_args = ["-u", OWNER]

        command = [self.path("bin", "vestra"), "-c", config, "-n", "-d", "-l", "5"] + owner_args
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True, env=vestra_env(command))
        log = self.path("var", "log", "vestra", "vestra.log")

        def started():
            if self.process.poll() is not None:
                return True
            return os.path.exists(log) and "Initializing completed." in open(log, errors="replace").read()

        self.assertTrue(wait_for(started, 60))
        if self.process.poll() is not None:
            self.fail("the installed vestra ended at start: %s" % self.process.stderr.read())
        with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
            client.sendmail("alice@example.org", ["bob@example.com"], message("installed"))
        self.assertTrue(self.relay.wait_count(1, 60), "the message was not relayed")
        body = self.relay.messages()[0]
        self.assertIn(b"Subject: installed", body if isinstance(body, bytes) else str(body).encode())
        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.process.wait(timeout=60), 0)


class TrustedKeyTest(unittest.TestCase):
    """The same bases, built and signed by basebuild: the programs load them
    signed with the build's key and refuse them signed with the test key."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vestra-key-")
        os.chmod(self.work, 0o755)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def base_set(self, key):
        out = os.path.join(self.work, os.path.basename(key) + ".set")
        subprocess.run([BASEBUILD, "--modules", MODULES, "--key", key, os.path.join(SOURCE, "bases"), out],
                       check=True, capture_output=True, timeout=300)
        return out

    def start(self, bases):
        """Starts vestra in the foreground on the set: its exit code, or None
        once it has started, and its trace."""
        gw = Gateway(relay=False)
        self.addCleanup(gw.close)
        gw.write_config({"BasesPath": bases})
        gw.give_to_owner()
        gw.start(wait=False)
        wait_for(lambda: gw.log_has("Initializing completed.") or gw.process.poll() is not None, 60)
        returncode = gw.process.poll()
        if returncode is None:
            self.assertEqual(gw.stop(), 0)
        with open(gw.trace) as f:
            return returncode, f.read()

    def test_set_signed_with_the_test_key_is_refused(self):
        for key, code in ((PROGRAM_KEY, None), (TEST_KEY, 50)):
            with self.subTest(key=os.path.basename(key)):
                bases = self.base_set(key)
                returncode, trace = self.start(bases)
                self.assertEqual(returncode, code, trace)
                if code:
                    self.assertIn("Error 50: Cannot load AV bases or error in bases from:" + bases, trace)


if __name__ == "__main__":
    unittest.main()
