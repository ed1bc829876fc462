"""The whole update chain: a second base set with one new record is built
with basebuild, published with sitebuild and served by nginx on 127.0.0.1;
the real orvalle updates the bases folder of a running vestra, its
post-update command drops ".c_db_reload" into the daemon's control folder,
and the daemon then detects, in a message sent with swaks, what only the new
set knows.

orvalle reads its product list from a fixed path, so it runs in a private
mount namespace (root only) whose /var holds the test's list."""
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from gateway_harness import BASES, IS_ROOT, OWNER, Gateway, free_port, port_open, wait_for

ORVALLE = os.environ.get("ORVALLE", "")
ORVALLE_DIFF = os.environ.get("ORVALLE_DIFF", "")
SITEBUILD = os.environ.get("SITEBUILD", "")
BASEBUILD = os.environ.get("BASEBUILD", "")
SIGNTOOL = os.environ.get("SIGNTOOL", "")
MODULES = os.environ.get("VESTRA_BASES_MODULES", "")
# The private half of the key vestra and orvalle trust (the build's own).
SIGN_KEY = os.environ.get("VESTRA_PROGRAM_KEY", "")
SOURCE = os.environ.get("VESTRA_SOURCE", "")

NEW_TEXT = "ORVALLE-CHAIN-NEW-RECORD-0001"
NEW_NAME = "Chain-New-Record"


class Nginx:
    """nginx serving one folder on a free port of 127.0.0.1, with its access
    log in its own folder; stopped by its pid."""

    def __init__(self, folder, root):
        self.base = os.path.join(folder, "nginx")
        os.makedirs(os.path.join(self.base, "tmp"), exist_ok=True)
        self.access_log = os.path.join(self.base, "access.log")
        self.process = None
        for _ in range(3):
            self.port = free_port()
            conf = os.path.join(self.base, "nginx.conf")
            temp = os.path.join(self.base, "tmp")
            with open(conf, "w") as f:
                f.write("daemon off;\nmaster_process off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                        "events { worker_connections 64; }\nhttp {\n  access_log %s;\n"
                        "  client_body_temp_path %s;\n  proxy_temp_path %s;\n  fastcgi_temp_path %s;\n"
                        "  uwsgi_temp_path %s;\n  scgi_temp_path %s;\n"
                        "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n  }\n}\n"
                        % (self.base, self.base, self.access_log, temp, temp, temp, temp, temp, self.port, root))
            self.process = subprocess.Popen(["nginx", "-c", conf, "-p", self.base], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            if wait_for(lambda: port_open(self.port) or self.process.poll() is not None, 10) and \
                    self.process.poll() is None:
                return
            self.stop()
        raise RuntimeError("nginx did not start")

    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300, **kw)


@unittest.skipUnless(IS_ROOT, "orvalle's product list needs a private mount namespace (root)")
@unittest.skipUnless(BASES and os.path.exists(os.path.join(BASES, "zeb.set")) and ORVALLE and BASEBUILD,
                     "the bundled base set, orvalle or basebuild is not built")
class UpdateChainTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="orvalle-chain-")
        self.nginx = None
        self.gw = None

    def tearDown(self):
        if self.gw:
            self.gw.close()
        if self.nginx:
            self.nginx.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def build_new_set(self):
        """The bundled sources with a later date and one new record."""
        sources = self.path("sources")
        os.makedirs(sources)
        with open(os.path.join(SOURCE, "bases", "vestra.base")) as f:
            text = f.read()
        text = text.replace("date 2026-12-14 00:00:00", "date 2026-12-15 00:00:00")
        text += '\nrecord 4 %s at=0x400 first=8 subtype=1 text="%s"\n' % (NEW_NAME, NEW_TEXT)
        with open(os.path.join(sources, "vestra.base"), "w") as f:
            f.write(text)
        out = self.path("newset")
        r = run([BASEBUILD, "--modules", MODULES, "--key", SIGN_KEY, sources, out])
        self.assertEqual(r.returncode, 0, r.stdout)
        return out

    def build_site(self, files):
        product = self.path("product.json")
        names = sorted(os.listdir(files))
        with open(product, "w") as f:
            json.dump({"application": "1234", "local_path": "%BaseFolder%",
                       "files": [{"name": n} for n in names]}, f)
        site = self.path("site")
        r = run(["/usr/bin/python3", SITEBUILD, "--product", product, "--files", files, "--key", SIGN_KEY,
                 "--out", site, "--date", "15122026 1200", "--signtool", SIGNTOOL])
        self.assertEqual(r.returncode, 0, r.stdout)
        return site, names

    def orvalle(self, bases, control):
        conf = self.path("updater.conf")
        with open(conf, "w") as f:
            f.write("[path]\nBasesPath=%s/\n[updater.path]\nBackUpPath=%s\nDiffUtilPath=%s\n"
                    "[updater.options]\nUseUpdateServerUrl=yes\nUseUpdateServerUrlOnly=yes\nUpdateServerUrl=%s\n"
                    "PostUpdateCmd=dd if=/dev/null of=%s/.c_db_reload oflag=nofollow,nonblock conv=notrunc status=none\n"
                    "[updater.report]\nReportFileName=%s\nReportLevel=9\n"
                    % (bases, self.path("reserve"), ORVALLE_DIFF, self.nginx.url(), control, self.path("report.log")))
        os.chmod(conf, 0o600)
        with open(self.path("applications.setup"), "w") as f:
            f.write("[one]\nID=1234\nVERSION=5.0\nDEFAULTCONFIG=%s\nNAME=Mail Gateway\n" % conf)
        os.makedirs(self.path("tmp"), exist_ok=True)
        os.makedirs(self.path("reserve"), exist_ok=True)
        script = ("mount --make-rprivate / && mount -t tmpfs tmpfs /var && mkdir -p /var/db/zum && "
                  "cp %s /var/db/zum/ && exec %s -p 1234" % (self.path("applications.setup"), ORVALLE))
        env = {k: v for k, v in os.environ.items() if k not in ("TEMP", "http_proxy")}
        env["TMP"] = self.path("tmp")
        return run(["unshare", "-m", "/bin/sh", "-c", script], env=env)

    def send(self, subject, payload):
        attachment = self.path(subject + ".bin")
        with open(attachment, "wb") as f:
            f.write(payload)
        r = run(["swaks", "--server", "127.0.0.1:%d" % self.gw.port, "--from", "alice@example.org",
                 "--to", "bob@example.com", "--header", "Subject: %s" % subject,
                 "--attach-type", "application/octet-stream", "--attach-name", "sample.bin",
                 "--attach", "@" + attachment])
        self.assertEqual(r.returncode, 0, r.stdout)

    def scanned(self, subject_count):
        return wait_for(lambda: self.gw.log().count("SCANNED") >= subject_count and self.gw.queue_files() == [], 60)

    def test_site_updater_daemon_and_a_message(self):
        newset = self.build_new_set()
        site, names = self.build_site(newset)
        self.nginx = Nginx(self.work, site)
        self.gw = Gateway({"ScanTimeout": "60"})
        self.gw.start()
        self.assertTrue(self.gw.wait_log('Manager "Send" started.'))
        bases = os.path.join(self.gw.root, "bases")
        control = os.path.join(self.gw.root, "control")
        payload = (NEW_TEXT + " " * 64).encode() + bytes(range(256)) * 4

        # The bundled set does not know the new record.
        self.send("before", payload)
        self.assertTrue(self.scanned(1), self.gw.log())
        self.assertNotIn(NEW_NAME, self.gw.log())

        r = self.orvalle(bases, control)
        self.assertEqual(r.returncode, 1, r.stdout)
        for name in names:
            with open(os.path.join(bases, name), "rb") as a, open(os.path.join(site, "index", name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
        with open(os.path.join(self.path("reserve"), "rollback.conf")) as f:
            self.assertIn("vestra.zeb", f.read())
        with open(self.path("report.log")) as f:
            report = f.read()
        self.assertIn("File '%s/vestra.zeb' replaced" % bases, report)
        self.assertIn("completed successfuly", report)

        # The post-update command asked the daemon to reload its bases; the
        # log names the set before and after, and that it changed.
        self.assertTrue(self.gw.wait_log("Reloading Anti-Virus bases completed.", 60), self.gw.log())
        loaded = re.findall(r"Anti-Virus bases loaded: dated (\S+), (\d+) records, identity (\w+)(.*)\.", self.gw.log())
        self.assertEqual(len(loaded), 2, self.gw.log())
        (date, count, identity, said), (new_date, new_count, new_identity, new_said) = loaded
        self.assertEqual((date, said), ("2026-12-14", ""))
        self.assertEqual((new_date, int(new_count)), ("2026-12-15", int(count) + 1))
        self.assertNotEqual(new_identity, identity)
        self.assertEqual(new_said, "; changed from the set dated %s, %s records, identity %s" % (date, count, identity))
        self.send("after", payload)
        self.assertTrue(wait_for(lambda: 'names="%s"' % NEW_NAME in self.gw.log(), 60), self.gw.log())

        # The daemon's user owns the bases folder: a link it puts where the
        # hidden transaction folder goes makes root's next run refuse (10),
        # and the folder it names is not emptied.
        victim = self.path("victim")
        os.makedirs(os.path.join(victim, "reserve"))
        with open(os.path.join(victim, "reserve", "precious"), "w") as f:
            f.write("precious")
        entry = pwd.getpwnam(OWNER)
        planted = subprocess.run(["ln", "-s", victim, os.path.join(bases, ".orvalle-transaction")],
                                 user=entry.pw_uid, group=entry.pw_gid, extra_groups=[])
        self.assertEqual(planted.returncode, 0)
        r = self.orvalle(bases, control)
        self.assertEqual(r.returncode, 10, r.stdout)
        with open(os.path.join(victim, "reserve", "precious")) as f:
            self.assertEqual(f.read(), "precious")
        with open(self.path("report.log")) as f:
            self.assertIn("Untrusted transaction folder: %s/.orvalle-transaction" % bases, f.read())


if __name__ == "__main__":
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    # Every test skipped (not root, or nothing built to update with): nothing
    # was checked, which ctest shows as skipped, not passed.
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)
