"""Scanning through the real daemon, its engine processes and the bundled
base set: EICAR as an attachment, in a deflated ZIP, in a ZIP inside a
ZIP, in a GZIP file that only lenient readers open and in a message that
only mail readers take for one, for recipients of three policy groups (blocked, placeholder, removed),
with notifications, copies, log lines and a statistics line sent to a
loopback TCP listener."""
import base64
import email
import email.policy
import gzip
import io
import os
import socket
import threading
import unittest
import zipfile
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

from gateway_harness import BASES, Gateway, wait_for

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"

GROUPS = """
[vestra.group:placeholder]
Recipients=keep@*
BlockMessage=none
ActionInfected=placeholder

[vestra.group:stripped]
Recipients=strip@*
BlockMessage=none
ActionInfected=remove
"""


def zipped(name, data):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(name, data)
    return buffer.getvalue()


def reserved_flag_gzip(data):
    """gzip -d refuses a member with a reserved flag bit; Python's gzip reads it."""
    packed = bytearray(gzip.compress(data))
    packed[3] |= 0x80
    return bytes(packed)


def behind_nameless_field(name, data):
    """A message whose first header line has no field name, which mail
    readers pass over, carrying the file as a base64 part."""
    return (b":x\r\nSubject: inner\r\nContent-Type: multipart/mixed; boundary=II\r\n\r\n--II\r\n"
            b"Content-Type: application/octet-stream; name=" + name + b"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            base64.encodebytes(data).replace(b"\n", b"\r\n") + b"--II--\r\n")


def mail_with(attachment_name, attachment, subject):
    msg = MIMEMultipart()
    msg["From"] = "alice@example.org"
    msg["To"] = "blocked@example.com"
    msg["Subject"] = subject
    msg["Message-ID"] = "<%s@example.org>" % subject.replace(" ", ".")
    msg.attach(MIMEText("See the attachment.\n"))
    part = MIMEApplication(attachment)
    part.add_header("Content-Disposition", "attachment", filename=attachment_name)
    msg.attach(part)
    return msg.as_bytes().replace(b"\n", b"\r\n")


class StatListener:
    """Collects the statistics lines sent to a loopback port."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.server.settimeout(0.5)
        self.port = self.server.getsockname()[1]
        self.lines = []
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                client, _ = self.server.accept()
            except OSError:
                continue
            with client:
                client.settimeout(5)
                data = b""
                try:
                    while True:
                        chunk = client.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
            self.lines.extend(data.decode(errors="replace").splitlines())

    def close(self):
        self.running = False
        self.thread.join()
        self.server.close()


@unittest.skipUnless(BASES and os.path.exists(os.path.join(BASES, "zeb.set")), "the bundled base set is not built")
class ScanningTest(unittest.TestCase):
    def setUp(self):
        self.stats = StatListener()
        self.gw = Gateway({"AVStatistics": "127.0.0.1:%d" % self.stats.port, "ScanTimeout": "60"})
        with open(self.gw.config, "a") as f:
            f.write(GROUPS)
        self.gw.start()
        self.assertTrue(self.gw.wait_log('Manager "Send" started.'))

    def tearDown(self):
        self.gw.close()
        self.stats.close()

    def delivered_to(self, recipient, sender=None):
        return [data for envelope, data in self.gw.relay.messages()
                if "RCPT TO:<%s>" % recipient in envelope and (sender is None or envelope[0] == "MAIL FROM:<%s>" % sender)]

    def copies_to(self, recipient):
        """The processed copies of Alice's messages (notifications come from the gateway)."""
        return self.delivered_to(recipient, "alice@example.org")

    def check_case(self, name, attachment_name, attachment):
        gw = self.gw
        recipients = ["blocked@example.com", "keep@example.com", "strip@example.com"]
        before = len(self.copies_to("keep@example.com")), len(self.copies_to("strip@example.com"))
        gw.send("alice@example.org", recipients, mail_with(attachment_name, attachment, name))
        # Two processed copies and the notifications arrive; the envelope is done.
        self.assertTrue(wait_for(lambda: gw.log().count("BLOCKED, rcpt=<blocked@example.com>") >= 1 and
                                 gw.queue_files() == [], 60), gw.queue_files())
        self.assertTrue(wait_for(lambda: (len(self.copies_to("keep@example.com")),
                                          len(self.copies_to("strip@example.com"))) == (before[0] + 1, before[1] + 1), 30))
        log = gw.log()
        for group in ("policy", "placeholder", "stripped"):
            self.assertTrue('SCANNED, group="%s", nrcpt=1' % group in log, group)
        self.assertTrue('status="DETECTED", names="EICAR-Test-File"' in log)

        kept = self.copies_to("keep@example.com")[-1]
        stripped = self.copies_to("strip@example.com")[-1]
        for data in (kept, stripped):
            self.assertNotIn(EICAR, data)
            self.assertNotIn(attachment, data)
            self.assertIn(b"See the attachment.", data)
        # The placeholder replaces the part; the removed part leaves nothing.
        self.assertIn(b"was removed by the mail gateway", kept)
        self.assertNotIn(b"was removed by the mail gateway", stripped)
        # The blocked recipient gets the recipient notification, never the message.
        self.assertEqual(self.copies_to("blocked@example.com"), [])

    def test_eicar_plain_zip_and_nested_zip(self):
        cases = [
            ("eicar plain", "eicar.com", EICAR),
            ("eicar zip", "eicar.zip", zipped("eicar.com", EICAR)),
            ("eicar nested", "outer.zip", zipped("inner.zip", zipped("eicar.com", EICAR))),
            ("eicar gzip reserved flag", "eicar.com.gz", reserved_flag_gzip(EICAR)),
            ("eicar behind a nameless field", "forwarded.eml", behind_nameless_field(b"eicar.com", EICAR)),
        ]
        for name, attachment_name, attachment in cases:
            with self.subTest(name):
                self.check_case(name, attachment_name, attachment)
        gw = self.gw
        # Notifications: administrator (postmaster@localhost) and sender.
        self.assertTrue(wait_for(lambda: len(self.delivered_to("postmaster@localhost")) >= 3, 30))
        self.assertTrue(wait_for(lambda: len(self.delivered_to("alice@example.org")) >= 3, 30))
        self.assertTrue(os.listdir(os.path.join(gw.root, "backup")))
        # One statistics line per scanned message, naming the verdict.
        self.assertTrue(wait_for(lambda: len([l for l in self.stats.lines if "\tinfected\t" in l]) >= 3, 30),
                        self.stats.lines)
        line = [l for l in self.stats.lines if "\tinfected\t" in l][0].split("\t")
        self.assertEqual(len(line), 8)
        self.assertEqual(line[2], "<alice@example.org>")
        self.assertEqual(line[6], "127.0.0.1")

    def test_notifications_of_the_sample_templates_are_well_formed(self):
        gw = self.gw
        msg = email.message_from_bytes(mail_with("eicar.com", EICAR, "notified one").replace(b"\r\n", b"\n"))
        # A part without a name that carries EICAR as well.
        msg.attach(MIMEText(EICAR.decode()))
        gw.send("alice@example.org", ["blocked@example.com"], msg.as_bytes().replace(b"\n", b"\r\n"))
        self.assertTrue(wait_for(lambda: len(self.notifications()) == 3, 60), gw.relay.messages())
        for envelope, data in self.notifications():
            with self.subTest(to=envelope[1]):
                note = email.message_from_bytes(data, policy=email.policy.default)
                self.assertEqual([d for p in note.walk() for d in p.defects], [])
                for name in ("From", "To", "Date", "Message-ID", "Subject"):
                    self.assertIsNotNone(note[name], name)
                    self.assertEqual(note[name].defects, (), name)
                self.assertRegex(str(note["Message-ID"]), r"^<\w+@[^>]+>$")
                if envelope[1] == "RCPT TO:<alice@example.org>":
                    self.assertEqual(note["To"].addresses[0].addr_spec, "alice@example.org")
                # The message was blocked: the notice says so, names what was
                # found and no action of a part, as if it had been delivered.
                self.assertIn("The message was blocked", note.get_content())
                listed = [l for l in note.get_content().splitlines() if l.startswith("  part ")]
                self.assertEqual(sorted(listed), [
                    '  part "", type "text/plain": DETECTED, found EICAR-Test-File',
                    '  part "eicar.com", type "application/octet-stream": DETECTED, found EICAR-Test-File'])

    def notifications(self):
        # The null sender: aiosmtpd hands the relay "<>" as the address.
        return [(e, d) for e, d in self.gw.relay.messages() if e and e[0] in ("MAIL FROM:<>", "MAIL FROM:<<>>")]

    def test_clean_message_passes_with_a_clean_statistics_line(self):
        gw = self.gw
        gw.send("alice@example.org", ["bob@example.com"], mail_with("notes.txt", b"just text\n", "clean one"))
        self.assertTrue(gw.relay.wait_count(1, 60))
        self.assertTrue(wait_for(lambda: any("\tclean\t" in l for l in self.stats.lines), 30), self.stats.lines)
        delivered = email.message_from_bytes(gw.relay.messages()[0][1])
        parts = [p for p in delivered.walk() if p.get_filename() == "notes.txt"]
        self.assertEqual([p.get_payload(decode=True) for p in parts], [b"just text\n"])


if __name__ == "__main__":
    unittest.main()
