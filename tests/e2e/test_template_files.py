"""Template files as tplverify and the real daemon read them. One reader
serves both, so every row of the table gets one verdict from both: a
template tplverify finds correct is taken by a reload, and one it refuses
(a file that cannot be read whole, or a mistake in the template) is refused
by a reload with the same reason, while the templates in force stay. A start
with a template that cannot be read whole, or that holds no text outside
comments and tags, fails with the configuration's exit code; it never runs on
an empty template whose every notice would be an empty message.

tplverify runs as the daemon's owner user when the tests run as root, as an
administrator checks what that user can read."""
import os
import pwd
import re
import shutil
import signal
import subprocess
import unittest

from gateway_harness import ETC, IS_ROOT, Gateway, wait_for

TPLVERIFY = os.path.join(os.environ.get("VESTRA_BUILD_DIR", ""), "tools", "tplverify", "tplverify")
DONE = "Changing settings completed."
KEPT = "Changing settings failed: the daemon goes on with the settings it had."
MISTAKE = (b'<FOR OUTCOME=="blocked">', b'<FOR OUTCOME="blocked">')
NO_TEXT = "it holds no text outside comments and tags"


def admin_template():
    with open(os.path.join(ETC, "templates", "admin.tpl"), "rb") as f:
        return f.read()


def with_nul(data, at):
    """The template with a NUL byte at offset `at`, and the line it is in."""
    return data[:at] + b"\0" + data[at:], data[:at].count(b"\n") + 1


def rows(folder):
    """(name, path, verdict): ("correct",), ("open" or "read", why) for a
    file that cannot be read whole, ("parse", message) for a mistake."""
    admin = admin_template()
    long_comment = b"# " + b"x" * 5000 + b"\n"
    middle = admin.index(b"\n", len(admin) // 2) + 3

    def write(name, data, mode=0o644):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def link(name, target):
        path = os.path.join(folder, name)
        os.symlink(target, path)
        return path

    good = write("good.tpl", admin)
    os.makedirs(os.path.join(folder, "folder.tpl"))
    mistake_line = (long_comment + admin)[:(long_comment + admin).index(MISTAKE[0])].count(b"\n") + 1
    table = [
        ("good", good, ("correct",)),
        ("long lines", write("long.tpl", long_comment + admin + long_comment), ("correct",)),
        ("long line before a mistake", write("long-mistake.tpl", long_comment + admin.replace(*MISTAKE)),
         ("parse", '"<FOR" tag without "==" or "!=" between its name and its mask, line %d' % mistake_line)),
        ("empty", write("empty.tpl", b""), ("read", "it is empty")),
        ("NUL first", write("nul-first.tpl", b"\0" + admin), ("read", "it holds a NUL character in line 1")),
        ("NUL in the middle", write("nul-middle.tpl", with_nul(admin, middle)[0]),
         ("read", "it holds a NUL character in line %d" % with_nul(admin, middle)[1])),
        ("NUL last", write("nul-last.tpl", admin + b"\0"),
         ("read", "it holds a NUL character in line %d" % with_nul(admin, len(admin))[1])),
        ("mode 000", write("mode-000.tpl", admin, 0), ("open", "Permission denied")),
        ("a folder", os.path.join(folder, "folder.tpl"), ("open", "it is a folder")),
        ("a link", link("link.tpl", good), ("correct",)),
        ("a link to nowhere", link("dangling.tpl", os.path.join(folder, "gone.tpl")),
         ("open", "No such file or directory")),
        ("FOR nested too deeply", write("nested.tpl", b'<FOR ZUM_LANGUAGE=="5.*">' * 100),
         ("parse", "FOR tags are nested too deeply")),
        # Every notice from these would be an empty message.
        ("only comments", write("comments.tpl", b"".join(b"# " + line + b"\n" for line in admin.splitlines())),
         ("read", NO_TEXT)),
        ("CR-only line ends", write("cr.tpl", b"# Notice\r" + admin.replace(b"\n", b"\r")), ("read", NO_TEXT)),
        ("blanks and line ends", write("blank.tpl", b"  \t\n%CRLF%%TAB%\r\n\n"), ("read", NO_TEXT)),
        # Text in a FOR body is text, as a placeholder template writes it; a
        # notice whose FOR selects nothing goes out as the built-in text.
        ("all inside a FOR", write("for.tpl", b'<FOR NO_SUCH_NODE=="*">' + admin + b"</FOR>\n"), ("correct",)),
    ]
    if IS_ROOT:
        # Root's alone: the owner user cannot read it.
        table.append(("root-only", write("root-only.tpl", admin, 0o600), ("open", "Permission denied")))
    return table


def expected_tplverify(path, verdict):
    """(exit code, the line after the banner)."""
    kind = verdict[0]
    if kind == "correct":
        return 0, "Template is correct."
    if kind == "parse":
        return 3, "Parsing error: " + verdict[1]
    return 2, 'Cannot %s file "%s": %s.' % (kind, path, verdict[1])


def expected_log(path, verdict):
    """A pattern of the log line that names why a reload refuses the row."""
    kind, why = verdict
    if kind == "parse":
        return re.escape('Error loading settings : template NotifyAdminTemplate of group "policy": %s.' %
                         why.rstrip("."))
    text = "No such file found" if why == "No such file or directory" else \
        "Cannot read template file %s: %s" % (path, why)
    return r"Config error in line \d+: \[vestra\.policy\]:NotifyAdminTemplate " + re.escape(text) + "$"


@unittest.skipUnless(os.path.exists(TPLVERIFY), "tplverify is not built")
class TemplateFilesTest(unittest.TestCase):

    def setUp(self):
        self.gw = Gateway()
        self.addCleanup(self.gw.close)
        # Kept root's, as the harness keeps its etc folder.
        self.folder = os.path.join(self.gw.etc, "rows")
        os.makedirs(self.folder)
        os.chmod(self.folder, 0o755)

    def tplverify(self, path):
        """tplverify's exit code and what it says after its banner, run as
        the daemon's owner user (a copy of the program that user reaches)."""
        command = [TPLVERIFY, path]
        if IS_ROOT:
            program = os.path.join(self.gw.root, "tplverify")
            if not os.path.exists(program):
                shutil.copy(TPLVERIFY, program)
                os.chmod(program, 0o755)
            owner = pwd.getpwnam(self.gw.owner)
            command = ["setpriv", "--reuid=%d" % owner.pw_uid, "--regid=%d" % owner.pw_gid, "--clear-groups",
                       program, path]
        result = subprocess.run(command, capture_output=True, text=True, timeout=60)
        lines = result.stdout.splitlines()
        return result.returncode, lines[2] if len(lines) > 2 else result.stdout

    def reload(self, path):
        """Reloads with NotifyAdminTemplate=path: (taken, the log lines the
        reload wrote)."""
        gw = self.gw
        before = len(gw.log())
        gw.write_config({"NotifyAdminTemplate": path})
        gw.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: DONE in gw.log()[before:] or KEPT in gw.log()[before:], 60),
                        gw.log()[before:])
        lines = gw.log()[before:]
        return DONE in lines, lines

    def test_tplverify_and_a_reload_agree_on_every_row(self):
        self.gw.start()
        for name, path, verdict in rows(self.folder):
            with self.subTest(name):
                code, said = self.tplverify(path)
                taken, logged = self.reload(path)
                self.assertEqual((code, said), expected_tplverify(path, verdict))
                self.assertEqual(taken, code == 0, logged)
                if not taken:
                    self.assertRegex(logged, re.compile(expected_log(path, verdict), re.M))
        self.assertIsNone(self.gw.process.poll())
        self.assertEqual(self.gw.stop(), 0)

    def test_a_start_with_a_template_that_cannot_be_read_whole_fails(self):
        gw = self.gw
        for name, path, verdict in rows(self.folder):
            if name not in ("empty", "mode 000", "NUL first", "only comments"):
                continue
            with self.subTest(name):
                gw.stop_daemon()
                log = os.path.join(gw.root, "log", "vestra.log")
                if os.path.exists(log):
                    os.remove(log)
                gw.write_config({"NotifyAdminTemplate": path})
                gw.start(wait=False)
                self.assertTrue(wait_for(lambda: gw.process.poll() is not None or
                                         gw.log_has("Initializing completed."), 60))
                self.assertEqual(gw.process.poll(), 66, gw.log()[-2000:])
                self.assertIn("vestra (exit code 66): Error in config file.", gw.process.stderr.read())
                self.assertRegex(gw.log(), re.compile(expected_log(path, verdict), re.M))

if __name__ == "__main__":
    unittest.main()
