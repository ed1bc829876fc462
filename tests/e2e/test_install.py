"""The build as a packager uses it: "cmake --install" into an empty prefix,
then the installed vestra on the installed sample configuration relays a
message; and the programs trust the build's own key only, so a base set
signed with the test key (whose private half is in the source tree) does not
load."""
import json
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
SITEBUILD = os.environ.get("SITEBUILD", "")
SIGNTOOL = os.environ.get("SIGNTOOL", "")


DAEMON_FOLDERS = ("control", "queue", "quarantine", "backup", "stat", "skanter")


def chown_tree(top, uid, gid):
    for folder, dirs, files in os.walk(top):
        for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
            os.lchown(name, uid, gid)


def give_daemon_its_folders(prefix):
    """The README's steps: the daemon's user gets its six working folders
    and its log folder."""
    entry = pwd.getpwnam(OWNER)
    for name in DAEMON_FOLDERS:
        chown_tree(os.path.join(prefix, "var", "lib", "vestra", name), entry.pw_uid, entry.pw_gid)
    chown_tree(os.path.join(prefix, "var", "log", "vestra"), entry.pw_uid, entry.pw_gid)


def as_owner(argv):
    """Runs argv as the daemon's user."""
    entry = pwd.getpwnam(OWNER)
    return subprocess.run(argv, user=entry.pw_uid, group=entry.pw_gid, extra_groups=[], capture_output=True,
                          text=True, timeout=60)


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
            # its working folders and its log folder (and nothing else: the
            # README's steps), and reads the configuration.
            os.chown(config, 0, pwd.getpwnam(OWNER).pw_gid)
            give_daemon_its_folders(self.prefix)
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


class InstalledUpdaterTest(unittest.TestCase):
    """orvalle as "cmake --install" lays it out: it finds its product list
    and configuration, tells its build's date, and updates the installed
    bases from a site put in the folder its configuration names, then asks
    the daemon to reload them (the README's walk-through)."""

    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="orvalle-install-")
        os.chmod(self.prefix, 0o755)
        result = subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix], capture_output=True,
                                text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.env = {k: v for k, v in os.environ.items() if k not in ("TEMP", "http_proxy")}
        self.env["TMP"] = self.path("tmp")
        os.makedirs(self.env["TMP"])

    def tearDown(self):
        shutil.rmtree(self.prefix, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def orvalle(self, *args):
        return subprocess.run([self.path("bin", "orvalle")] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=300, env=self.env)

    def publish(self, extra):
        """A site of the installed bases and the extra files, signed with
        the build's key, in the folder the configuration names."""
        files = self.path("site-files")
        shutil.copytree(self.path("share", "vestra", "bases"), files)
        for name, data in extra.items():
            with open(os.path.join(files, name), "wb") as f:
                f.write(data)
        product = self.path("product.json")
        with open(product, "w") as f:
            json.dump({"application": "1234", "local_path": "%BaseFolder%",
                       "files": [{"name": n} for n in sorted(os.listdir(files))]}, f)
        site = self.path("site")
        r = subprocess.run(["/usr/bin/python3", SITEBUILD, "--product", product, "--files", files, "--key",
                            PROGRAM_KEY, "--out", site, "--date", "15122026 1200", "--signtool", SIGNTOOL],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout)
        shutil.copytree(site, self.path("var", "lib", "vestra", "updates"), dirs_exist_ok=True)

    def test_installed_orvalle_updates_the_installed_bases(self):
        version = self.orvalle("-v")
        self.assertEqual(version.returncode, 0)
        self.assertIn("compiled", version.stdout)
        self.assertNotIn("2004", version.stdout)

        listed = self.orvalle("-i")
        self.assertEqual(listed.returncode, 0, listed.stdout)
        self.assertIn("1234\tMail Gateway\n", listed.stdout)
        config = self.path("etc", "vestra", "orvalle.conf")
        self.assertEqual(os.stat(config).st_mode & 0o777, 0o600)
        with open(config) as f:
            self.assertIn("BasesPath=%s/\n" % self.path("share", "vestra", "bases"), f.read())
        # A product list elsewhere, named by -a.
        other = self.path("other.setup")
        with open(self.path("var", "db", "zum", "applications.setup")) as f:
            text = f.read().replace("Mail Gateway", "Other Gateway")
        with open(other, "w") as f:
            f.write(text)
        listed = self.orvalle("-a", other, "-i")
        self.assertIn("1234\tOther Gateway\n", listed.stdout)

        added = bytes(range(256)) * 8
        self.publish({"walkthrough.zeb": added})
        update = self.orvalle()
        self.assertEqual(update.returncode, 1, update.stdout)
        # The site's copy: sitebuild signs every file it publishes.
        with open(self.path("share", "vestra", "bases", "walkthrough.zeb"), "rb") as a, \
                open(self.path("var", "lib", "vestra", "updates", "index", "walkthrough.zeb"), "rb") as b:
            published = b.read()
            self.assertTrue(published.startswith(added))
            self.assertEqual(a.read(), published)
        self.assertTrue(os.path.exists(self.path("var", "lib", "vestra", "control", ".c_db_reload")))
        with open(self.path("var", "log", "orvalle", "orvalle.log")) as f:
            self.assertIn("completed successfuly", f.read())
        self.assertEqual(self.orvalle().returncode, 0)

    @unittest.skipUnless(IS_ROOT, "needs root to give the daemon's folders to its user")
    def test_the_daemons_user_cannot_steer_the_installed_orvalle(self):
        """The layout the README gives: the daemon's user, owner of its own
        folders only, links the reload file of the control folder to a
        root-only file, and root's update does not write through it. With the
        working folders handed over whole (the README's old steps), orvalle
        refuses to run and says which folder and why."""
        give_daemon_its_folders(self.path())
        victim = self.path("victim")
        with open(victim, "w") as f:
            f.write("root only\n")
        os.chmod(victim, 0o600)
        reload_file = self.path("var", "lib", "vestra", "control", ".c_db_reload")
        planted = as_owner(["ln", "-s", victim, reload_file])
        self.assertEqual(planted.returncode, 0, planted.stderr)
        self.publish({"steered.zeb": b"steered" * 64})
        update = self.orvalle()
        self.assertEqual(update.returncode, 1, update.stdout)
        self.assertTrue(os.path.islink(reload_file))
        with open(victim) as f:
            self.assertEqual(f.read(), "root only\n")
        with open(self.path("var", "log", "orvalle", "orvalle.log")) as f:
            self.assertRegex(f.read(), "was executed with code [1-9]")

        entry = pwd.getpwnam(OWNER)
        bases = sorted(os.listdir(self.path("share", "vestra", "bases")))
        for top in (self.path("var", "lib", "vestra"), self.path("var", "log", "vestra")):
            chown_tree(top, entry.pw_uid, entry.pw_gid)
        refused = self.orvalle()
        self.assertEqual(refused.returncode, 10, refused.stdout)
        self.assertIn("The backup folder %s belongs to user %d" % (self.path("var", "lib", "vestra", "reserve"),
                                                                    entry.pw_uid), refused.stdout)
        self.assertIn("orvalle's own folders must belong to the user it runs as", refused.stdout)
        self.assertEqual(sorted(os.listdir(self.path("share", "vestra", "bases"))), bases)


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
