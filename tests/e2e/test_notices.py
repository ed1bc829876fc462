"""What the log and the notices say of a blocked message, through the real
daemon with the bundled bases and the sample templates: archives blocked
because they cannot be checked whole say why (an entry of an unsupported
compression method, a piece of a split archive), the notices name an
attachment once and the detection found in it, decode in the charset they
declare whatever bytes the message held, and never go out empty."""
import base64
import email
import email.policy
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from gateway_harness import BASES, Gateway, ScriptedRelay, wait_for
from mail_checks import BLOCKED, EICAR, SENDER, GatewayTestCase, received_id, scanned_statuses
from test_archive_readers import zip_of

ADMIN = "postmaster@localhost"
TEXT = b"".join(b"line %d of a clean text\n" % n for n in range(400))


def as_deflate64(data):
    """The deflated ZIP of one entry with the method of its two headers
    made Deflate64 (9), as tools write it; the stream reads the same."""
    central = data.find(b"PK\1\2")
    data = data[:8] + b"\x09\x00" + data[10:]
    return data[:central + 10] + b"\x09\x00" + data[central + 12:]


def split_pieces():
    """The first and the last piece of a ZIP that the zip program split
    into pieces of 64 KB."""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "text.txt"), "wb") as f:
            f.write(TEXT)
        with open(os.path.join(folder, "noise.bin"), "wb") as f:
            f.write(random.Random(54).randbytes(150000))
        subprocess.run(["zip", "-q", "-X", "-s", "64k", "split.zip", "text.txt", "noise.bin"], cwd=folder,
                       check=True, timeout=60)
        with open(os.path.join(folder, "split.z01"), "rb") as first, open(os.path.join(folder, "split.zip"),
                                                                           "rb") as last:
            return first.read(), last.read()


def attachment(subject, parameters, data, message_id=None):
    """A message with a text part and an attachment with the Content-Type
    and Content-Disposition parameters given; its Message-ID is made of the
    subject unless given (bytes, without the angle brackets)."""
    b64 = base64.encodebytes(data).replace(b"\n", b"\r\n")
    type_parameters, disposition_parameters = parameters
    message_id = message_id or subject.encode() + b"@example.org"
    return (b"From: " + SENDER.encode() + b"\r\nTo: " + BLOCKED.encode() + b"\r\nSubject: " + subject.encode() +
            b"\r\nMessage-ID: <" + message_id + b">\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
            b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\n"
            b"Content-Type: text/plain\r\n\r\nSee the attachment.\r\n--BB\r\n"
            b"Content-Type: application/octet-stream" + type_parameters + b"\r\n"
            b"Content-Disposition: attachment" + disposition_parameters + b"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + b64 + b"--BB--\r\n")


class NoticeTest(GatewayTestCase):

    def notices(self, subject):
        """{recipient: notice} of the notifications about the message of that
        subject (they give its Message-ID)."""
        found = {}
        message_id = b"<" + subject.encode() + b"@example.org>"
        for envelope, data in self.gw.relay.messages():
            if envelope and envelope[0] in ("MAIL FROM:<>", "MAIL FROM:<<>>") and message_id in data:
                for line in envelope[1:]:
                    found[line[len("RCPT TO:<"):-1]] = data.decode(errors="replace")
        return found

    def send_all(self, table):
        """Sends each (subject, message) to BLOCKED; their envelope ids once
        every one is scanned and out of the queue."""
        gw = self.gw
        for subject, data in table:
            gw.send(SENDER, [BLOCKED], data)
        ids = {subject: wait_for(lambda: received_id(gw.log(), subject + "@example.org"), 30) for subject, _ in table}
        self.assertTrue(all(ids.values()), ids)
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 120), gw.queue_files())
        self.assertTrue(wait_for(lambda: all("policy" in scanned_statuses(gw.log(), i) for i in ids.values()), 30))
        return ids

    @unittest.skipUnless(shutil.which("zip"), "the zip program is needed")
    def test_archives_that_cannot_be_checked_whole_say_why(self):
        """Intact archives of common tools that the engine cannot take apart
        whole stay blocked; the log and the administrator's notice name the
        reason, not "corrupted"."""
        unsupported, piece = "unsupported compression method", "a piece of a split archive"
        first, last = split_pieces()
        table = [
            ("zip-bzip2", zip_of([("text.txt", TEXT)], zipfile.ZIP_BZIP2), unsupported),
            ("zip-lzma", zip_of([("text.txt", TEXT)], zipfile.ZIP_LZMA), unsupported),
            ("zip-deflate64", as_deflate64(zip_of([("text.txt", TEXT)], zipfile.ZIP_DEFLATED)), unsupported),
            ("zip-split-first", first, piece),
            ("zip-split-last", last, piece),
        ]
        ids = self.send_all([(s, attachment(s, (b"", b"; filename=a.zip"), data)) for s, data, _ in table])
        self.assertTrue(wait_for(lambda: all(ADMIN in self.notices(s) for s, _, _ in table), 60))
        log = self.gw.log()
        for subject, _, reason in table:
            with self.subTest(subject):
                line = re.search(r"%s: SCANNED, group=\"policy\", .*" % ids[subject], log).group(0)
                self.assertTrue(line.endswith('status="ERROR", names="", reason="%s", blocked' % reason), line)
                self.assertIn("%s: BLOCKED, rcpt=<%s>" % (ids[subject], BLOCKED), log)
                admin = self.notices(subject)[ADMIN]
                self.assertIn("Why it could not be checked completely: %s." % reason, admin)
                self.assertIn('part "a.zip", type "application/octet-stream": ERROR (%s)' % reason, admin)
        self.assertNotIn('reason="corrupted"', log)

    def test_notices_name_the_attachment_once_and_what_was_found(self):
        """name= and filename= that agree name the part once; names that
        differ are both given. Each notice names the detection."""
        table = [
            ("names-agree", (b'; name="tool.com"', b'; filename="tool.com"'), 'part "tool.com"'),
            ("names-differ", (b'; name="tool.com"', b'; filename="other.com"'), 'part "tool.com, other.com"'),
        ]
        self.send_all([(s, attachment(s, parameters, EICAR)) for s, parameters, _ in table])
        everyone = (ADMIN, SENDER, BLOCKED)
        self.assertTrue(wait_for(lambda: all(set(everyone) <= set(self.notices(s)) for s, _, _ in table), 60))
        for subject, _, named in table:
            notices = self.notices(subject)
            for recipient in everyone:
                with self.subTest(subject=subject, notice=recipient):
                    notice = notices[recipient]
                    self.assertIn(named + ', type "application/octet-stream": DETECTED, found EICAR-Test-File\r\n',
                                  notice)
                    self.assertNotIn("tool.com, tool.com", notice)

    def test_notices_decode_in_the_charset_they_declare(self):
        """The sample notices declare UTF-8. A raw ISO-8859-1 file name, an
        encoded word of bytes that are no UTF-8 and an 8-bit byte in the
        Message-ID are shown with U+FFFD; a name in another charset is
        converted. Every notice decodes as UTF-8."""
        replaced = "\ufffd"
        table = [
            ("raw-latin1", (b'; name="r\xe9sum\xe9.com"', b""), None, 'part "r%ssum%s.com"' % (replaced, replaced)),
            ("utf8-word", (b'; name="=?utf-8?Q?=FF=FE.com?="', b""), None, 'part "%s%s.com"' % (replaced, replaced)),
            ("latin1-word", (b'; name="=?iso-8859-1?Q?caf=E9.com?="', b""), None, 'part "caf\u00e9.com"'),
            ("raw-id", (b'; name="tool.com"', b""), b"raw-id@example.org\xe9",
             "Message-ID: <raw-id@example.org%s>" % replaced),
        ]
        for subject, parameters, message_id, _ in table:
            self.gw.send(SENDER, [BLOCKED], attachment(subject, parameters, EICAR, message_id))
        everyone = (ADMIN, SENDER, BLOCKED)

        def notices(subject):
            # The raw Message-ID is found by its start: the notices show it mended.
            return {recipient: data for envelope, data in self.gw.relay.messages()
                    if envelope and envelope[0] in ("MAIL FROM:<>", "MAIL FROM:<<>>")
                    and (b"<%s@example.org" % subject.encode()) in data
                    for recipient in (line[len("RCPT TO:<"):-1] for line in envelope[1:])}

        self.assertTrue(wait_for(lambda: all(set(everyone) <= set(notices(s)) for s, _, _, _ in table), 60),
                        self.gw.log()[-3000:])
        for subject, _, _, shown in table:
            for recipient, data in notices(subject).items():
                with self.subTest(subject=subject, notice=recipient):
                    notice = email.message_from_bytes(data, policy=email.policy.compat32)
                    self.assertEqual(notice.get_content_charset(), "utf-8")
                    text = data.decode("utf-8")  # strict: no byte of another charset
                    if recipient == ADMIN:
                        self.assertIn(shown, text)


@unittest.skipUnless(BASES and os.path.exists(os.path.join(BASES, "zeb.set")), "the bundled base set is not built")
class NoEmptyNoticeTest(unittest.TestCase):
    """A template that writes nothing for a message (all of it inside a FOR
    over a node the message does not have) passes tplverify, yet no notice or
    delivery report goes out empty: the built-in text goes instead, and the
    log says so."""

    TEMPLATE = b'<FOR NO_SUCH_NODE=="*">From: %SENDER%%CRLF%%CRLF%Nothing.%CRLF%</FOR>\n'

    def setUp(self):
        self.gw = Gateway(relay=ScriptedRelay)
        self.addCleanup(self.gw.close)
        path = os.path.join(self.gw.etc, "templates", "missing-node.tpl")
        with open(path, "wb") as f:
            f.write(self.TEMPLATE)
        os.chmod(path, 0o644)
        self.gw.write_config({"NotifyAdminTemplate": path, "DSNTemplate": path})
        self.gw.start()

    def test_the_built_in_text_goes_instead(self):
        gw = self.gw
        gw.send(SENDER, [BLOCKED], attachment("infected", (b'; name="tool.com"', b""), EICAR))
        # The scripted next hop refuses "unknown": a delivery report to the sender.
        gw.send(SENDER, ["unknown@example.org"], attachment("refused", (b'; name="a.txt"', b""), TEXT))
        self.assertTrue(wait_for(lambda: gw.log_has(": DSN: the DSN template writes no text for this report; the "
                                                    "built-in text is sent instead.") and
                                 gw.log_has(": Notification for admin: its template writes no text for this "
                                            "message; the built-in text is sent instead."), 60), gw.log()[-3000:])
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 60), gw.queue_files())
        delivered = [data for _, data in gw.relay.messages()]
        self.assertNotIn(b"", delivered)
        self.assertNotIn("size=0", gw.log())
        admin = [data for data in delivered if b"Subject: Anti-virus report" in data]
        self.assertEqual(len(admin), 1, delivered)
        self.assertIn(b"The mail gateway localhost found a message that its policy acts on.", admin[0])
        reports = [email.message_from_bytes(data, policy=email.policy.compat32) for data in delivered
                   if b"report-type=delivery-status" in data]
        self.assertEqual(len(reports), 1, delivered)
        self.assertEqual(reports[0].defects, [])
        status = next(part for part in reports[0].walk() if part.get_content_type() == "message/delivery-status")
        self.assertEqual(status.get_payload()[1]["Final-Recipient"], "rfc822; unknown@example.org")


if __name__ == "__main__":
    unittest.main()
