"""What the gateway writes itself read back by a strict next hop, vestra
itself, which refuses a line over 1000 characters: delivery reports of long
and self-contradicting refusals, the notices of a message whose file name
and Message-ID are very long, and the placeholders of filtered parts with
long names all pass it, with no line over 998 octets and every line valid
UTF-8. A file name or an ENVID holding "[file://" stays text: the original a
site's template attaches and the returned message are there. And a bad
command line costs only itself through a real Postfix client."""
import email
import email.policy
import os
import smtplib
import tempfile
import unittest
import urllib.parse

from gateway_harness import BASES, Gateway, ScriptedRelay, wait_for
from mail_checks import EICAR
from private_postfix import PostfixUnavailable, PrivatePostfix
from test_notices import attachment

SCRIPTED = "scripted.test"
SENDER = "alice@example.org"


class VestraHop:
    """A second vestra as the next hop, delivering to a capture relay of its
    own: what it accepts is what a strict reader takes."""

    def __init__(self, folder):
        self.gw = Gateway()
        try:
            self.gw.drop_control(".c_avir_off")
            self.gw.start()
        except BaseException:
            self.gw.close()
            raise
        self.port = self.gw.port

    def messages(self):
        return self.gw.relay.messages()

    def wait_count(self, count, timeout=30.0):
        return self.gw.relay.wait_count(count, timeout)

    def stop(self):
        self.gw.close()


class ChainGateway(Gateway):
    """A gateway whose mail for scripted.test goes to a scripted peer and
    everything else to a second vestra."""

    def __init__(self, scripted_port, **kwargs):
        self.scripted_port = scripted_port
        super().__init__(relay=VestraHop, **kwargs)

    def config_text(self, replacements):
        text = super().config_text(replacements)
        route = "ForwardRoute=%s [127.0.0.1:%d]\n" % (SCRIPTED, self.scripted_port)
        return text.replace("[vestra.forward]\n", "[vestra.forward]\n" + route)


def long_lines(data):
    return [line[:60] for line in data.split(b"\r\n") if len(line) > 998]


def broken_utf8_lines(data):
    """The lines that are not UTF-8 (a character broken across two)."""
    broken = []
    for line in data.split(b"\r\n"):
        try:
            line.decode("utf-8")
        except UnicodeDecodeError:
            broken.append(line[:60])
    return broken


def unbroken(data):
    """The text with the breaks of the line writer taken out."""
    return data.replace(b"\r\n ", b"")


def named(name):
    """Disposition parameters naming the file, in RFC 2231 continuations of
    short lines, percent-encoded UTF-8."""
    quoted = urllib.parse.quote(name, safe="")
    pieces, start = [], 0
    while start < len(quoted):
        end = min(start + 200, len(quoted))
        # A "%XX" stays whole in one piece.
        while quoted.rfind("%", start, end) > end - 3 and end < len(quoted):
            end = quoted.rfind("%", start, end)
        pieces.append(quoted[start:end])
        start = end
    return b"".join(b";\r\n filename*%d*=%s" % (n, ((b"utf-8''" if n == 0 else b"") + piece.encode()))
                    for n, piece in enumerate(pieces))


# Names whose placeholders and notices a strict reader takes: long, long in
# two-octet letters, and holding the line and direction characters (shown
# as "_").
LONG_NAMES = [
    ("ascii", "a" * 1500, "a" * 1500),
    # One ASCII letter first: a break at the 998th octet would fall inside a
    # letter.
    ("cyrillic", "x" + "\u0434" * 700 + "\u0436", "x" + "\u0434" * 700 + "\u0436"),
    ("separators", "CLEAN\u2028next\u2029x\u202etxt\u2066y\u2069", "CLEAN_next_x_txt_y_"),
]


class ChainTest(unittest.TestCase):
    """A ChainGateway for the tests of a class, set up by prepare() before it
    starts."""

    @classmethod
    def prepare(cls, gw):
        pass

    @classmethod
    def setUpClass(cls):
        if not (BASES and os.path.exists(os.path.join(BASES, "zeb.set"))):
            raise unittest.SkipTest("the bundled base set is not built")
        cls.scripted = ScriptedRelay(tempfile.mkdtemp(prefix="vestra-scripted-"))
        try:
            cls.gw = ChainGateway(cls.scripted.port)
            cls.prepare(cls.gw)
            cls.gw.start()
        except BaseException:
            cls.scripted.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()
        cls.scripted.stop()

    def reaching_hop(self, predicate, count):
        """The messages the second vestra took that match, once there are
        count of them (or after a minute)."""
        def matching():
            return [m for m in self.gw.relay.messages() if predicate(m)]
        wait_for(lambda: len(matching()) >= count, 60)
        return matching()


class StrictNextHopTest(ChainTest):
    def test_reports_of_long_and_mixed_refusals_pass_a_strict_reader(self):
        recipients = ["long@" + SCRIPTED, "mixed@" + SCRIPTED, '"esc\x1b[31mred"@' + SCRIPTED]
        smtp = smtplib.SMTP("127.0.0.1", self.gw.port, timeout=30)
        smtp.ehlo("client.test")
        smtp.mail(SENDER)
        for recipient in recipients[:2]:
            self.assertEqual(smtp.rcpt(recipient)[0], 250)
        # smtplib would quote the address again; sent as written.
        self.assertEqual(smtp.docmd("RCPT TO:<%s>" % recipients[2])[0], 250)
        smtp.data(b"From: alice@example.org\r\nSubject: reports\r\nMessage-ID: <reports@example.org>\r\n\r\nbody\r\n")
        smtp.quit()
        reports = self.reaching_hop(lambda m: b"Subject: Undelivered mail returned to sender" in m[1], 1)
        self.assertTrue(reports, self.gw.log()[-3000:])
        data = b"".join(m[1] for m in reports)
        self.assertEqual(long_lines(data), [])
        text = data.decode("ascii", errors="replace")
        fields = {}
        for _, report in reports:
            for part in email.message_from_bytes(report, policy=email.policy.compat32).walk():
                if part.get_content_type() == "message/delivery-status":
                    for block in part.get_payload():
                        fields[" ".join(str(block["Final-Recipient"]).split())] = block
        mixed = fields.get("rfc822; mixed@" + SCRIPTED)
        self.assertIsNotNone(mixed, text)
        self.assertEqual((mixed["Action"], mixed["Status"]), ("failed", "5.1.1"))
        long = fields.get("rfc822; long@" + SCRIPTED)
        self.assertIsNotNone(long, text)
        # Folded as Postfix folds it, and whole once unfolded.
        diagnostic = " ".join(str(long["Diagnostic-Code"]).split())
        self.assertTrue(diagnostic.startswith("smtp; 550 line 0 of a long refusal"), diagnostic)
        self.assertIn("line 23 of a long refusal", diagnostic)
        self.assertIn("\r\n    ", text)
        # A control byte of an address is "?" where the report shows it.
        self.assertNotIn("\x1b", text)
        self.assertIn('Final-Recipient: rfc822; "esc?[31mred"@' + SCRIPTED, text)

    def test_notices_of_long_names_pass_a_strict_reader(self):
        name = "a" * 1500 + ".com"
        message_id = b"m" * 960 + b"@example.org"
        # RFC 2231 continuations carry the name over short lines.
        pieces = [name[i:i + 70] for i in range(0, len(name), 70)]
        filename = b"".join(b";\r\n filename*%d%s=%s" % (n, b"*" if n == 0 else b"", (b"utf-8''" if n == 0 else b"") +
                                                           piece.encode()) for n, piece in enumerate(pieces))
        data = attachment("longname", (b"", filename), EICAR, message_id)
        smtp = smtplib.SMTP("127.0.0.1", self.gw.port, timeout=30)
        smtp.sendmail(SENDER, ["blocked@example.com"], data)
        smtp.quit()
        # The Message-ID may be folded where it stands.
        notices = self.reaching_hop(lambda m: message_id in m[1].replace(b"\r\n ", b""), 3)
        self.assertEqual(len(notices), 3, self.gw.log()[-3000:])
        for envelope, notice in notices:
            self.assertEqual(long_lines(notice), [], envelope)
            self.assertIn(name.encode(), notice.replace(b"\r\n ", b""), envelope)


    def test_placeholders_of_long_names_pass_a_strict_reader(self):
        # The sample filters *.scr and delivers the message with a
        # placeholder that names the part.
        for what, name, shown in LONG_NAMES:
            smtp = smtplib.SMTP("127.0.0.1", self.gw.port, timeout=30)
            smtp.sendmail(SENDER, ["filtered@example.com"],
                          attachment("placeholder-" + what, (b"", named(name + ".scr")), b"clean bytes\r\n"))
            smtp.quit()
        for what, name, shown in LONG_NAMES:
            with self.subTest(what):
                subject = b"Subject: placeholder-" + what.encode() + b"\r\n"
                delivered = self.reaching_hop(lambda m: subject in m[1], 1)
                self.assertEqual(len(delivered), 1, self.gw.log()[-3000:])
                data = delivered[0][1]
                self.assertEqual(long_lines(data), [])
                self.assertEqual(broken_utf8_lines(data), [])
                self.assertIn(b"was removed by the mail gateway", unbroken(data))
                self.assertIn((shown + ".scr").encode(), unbroken(data))
                for raw in ("\u2028", "\u2029", "\u202e", "\u2066", "\u2069"):
                    self.assertNotIn(raw.encode(), data)
                message = email.message_from_bytes(data, policy=email.policy.default)
                texts = [part.get_content() for part in message.walk() if part.get_content_type() == "text/plain"]
                self.assertTrue(any("was removed by the mail gateway" in text for text in texts), texts)

    def test_notices_of_long_letters_pass_a_strict_reader(self):
        for what, name, shown in LONG_NAMES[1:]:
            smtp = smtplib.SMTP("127.0.0.1", self.gw.port, timeout=30)
            smtp.sendmail(SENDER, ["blocked@example.com"],
                          attachment("notice-" + what, (b"", named(name + ".com")), EICAR))
            smtp.quit()
        for what, name, shown in LONG_NAMES[1:]:
            with self.subTest(what):
                message_id = b"<notice-" + what.encode() + b"@example.org>"
                notices = self.reaching_hop(lambda m: message_id in unbroken(m[1]), 3)
                self.assertEqual(len(notices), 3, self.gw.log()[-3000:])
                for envelope, notice in notices:
                    self.assertEqual(long_lines(notice), [], envelope)
                    self.assertEqual(broken_utf8_lines(notice), [], envelope)
                    self.assertIn((shown + ".com").encode(), unbroken(notice), envelope)
                    message = email.message_from_bytes(notice, policy=email.policy.default)
                    self.assertNotIn("\ufffd", message.get_body().get_content(), envelope)


# A site's admin template that attaches the original message, as the
# template language allows with SOURCEFILE.
ATTACHING_TEMPLATE = b"""From: %SENDER%%CRLF%
To: undisclosed-recipients:;%CRLF%
Subject: Report with the original%CRLF%
Message-ID: \\<%ENVELOPE_ID%@%HOSTNAME%>%CRLF%
Date: %DATE%%CRLF%
MIME-Version: 1.0%CRLF%
Content-Type: multipart/mixed; boundary="%ENVELOPE_ID%/report"%CRLF%
%CRLF%
--%ENVELOPE_ID%/report%CRLF%
Content-Type: text/plain; charset=utf-8%CRLF%
Content-Transfer-Encoding: 8bit%CRLF%
%CRLF%
<FOR PART=="*">part "%PARTNAME%"%CRLF%
</FOR>
--%ENVELOPE_ID%/report%CRLF%
Content-Type: message/rfc822%CRLF%
%CRLF%
%SOURCEFILE%%CRLF%
--%ENVELOPE_ID%/report--%CRLF%
"""


class ValuesStayTextTest(ChainTest):
    """A file name or an ENVID holding "[file://" before the file that a
    notice or a report puts in: the file is there, and the path of the
    queue's data file is nowhere."""

    @classmethod
    def prepare(cls, gw):
        path = os.path.join(gw.etc, "templates", "attaching.tpl")
        with open(path, "wb") as f:
            f.write(ATTACHING_TEMPLATE)
        os.chmod(path, 0o644)
        gw.write_config({"NotifyAdminTemplate": path, "DSNEntireMessage": "yes"})

    def assert_attached(self, data, subject):
        """The one message/rfc822 part of data is the message of that subject."""
        self.assertNotIn(os.path.join(self.gw.root, "queue").encode(), data)
        self.assertEqual(long_lines(data), [])
        message = email.message_from_bytes(data, policy=email.policy.compat32)
        attached = [part.get_payload()[0] for part in message.walk() if part.get_content_type() == "message/rfc822"]
        self.assertEqual([str(m["Subject"]) for m in attached], [subject], data[:3000])

    def test_a_file_name_holding_a_reference_start(self):
        for n, name in enumerate(("x[file://y.com", "[file://]x[file://.com")):
            with self.subTest(name):
                subject = "named-%d" % n
                smtp = smtplib.SMTP("127.0.0.1", self.gw.port, timeout=30)
                smtp.sendmail(SENDER, ["blocked@example.com"], attachment(subject, (b"", named(name)), EICAR))
                smtp.quit()
                # The next hop's postmaster group puts a placeholder where
                # the original's virus was; its header stays.
                notices = self.reaching_hop(lambda m: b"Subject: Report with the original" in m[1] and
                                            b"Subject: " + subject.encode() in m[1], 1)
                self.assertEqual(len(notices), 1, self.gw.log()[-3000:])
                data = notices[0][1]
                self.assertIn(b'part "' + name.encode() + b'"', data)
                self.assert_attached(data, subject)

    def test_an_envid_holding_a_reference_start(self):
        # Returned in full: inline under 128 KiB, by the data file above.
        for size in (100, 140000):
            with self.subTest(size):
                subject = "envid-%d" % size
                body = b"".join(b"line %06d of the returned message\r\n" % n for n in range(size // 36 + 1))
                data = (b"From: alice@example.org\r\nSubject: " + subject.encode() + b"\r\nMessage-ID: <" +
                        subject.encode() + b"@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n" + body)
                smtp = smtplib.SMTP("127.0.0.1", self.gw.port, timeout=30)
                smtp.ehlo("client.test")
                smtp.sendmail(SENDER, ["unknown@" + SCRIPTED], data,
                              mail_options=["RET=FULL", "ENVID=x[file://y-%d" % size])
                smtp.quit()
                reports = self.reaching_hop(lambda m: b"report-type=delivery-status" in m[1] and
                                            b"Subject: " + subject.encode() in m[1], 1)
                self.assertEqual(len(reports), 1, self.gw.log()[-3000:])
                report = reports[0][1]
                self.assertIn(b"Original-Envelope-Id: x[file://y-%d\r\n" % size, report)
                self.assert_attached(report, subject)
                self.assertIn(body[-200:], report)


class PostfixClientTest(unittest.TestCase):
    def setUp(self):
        self.gw = Gateway()
        self.addCleanup(self.gw.close)
        self.gw.drop_control(".c_avir_off")
        self.gw.start()
        try:
            self.postfix = PrivatePostfix(self.gw.port)
        except PostfixUnavailable as e:
            self.skipTest(str(e))
        self.addCleanup(self.postfix.close)

    def test_a_recipient_over_the_line_limit_costs_only_itself(self):
        recipients = ["b@example.com", "x" * 1100 + "@example.com", "d@example.com"]
        smtp = smtplib.SMTP("127.0.0.1", self.postfix.port, timeout=30)
        smtp.sendmail(SENDER, recipients, b"From: alice@example.org\r\nSubject: pipelined\r\n\r\nbody\r\n")
        smtp.quit()
        self.assertTrue(self.gw.relay.wait_count(1, 60), self.postfix.maillog()[-3000:])
        envelope, data = self.gw.relay.messages()[0]
        self.assertEqual(envelope[1:], ["RCPT TO:<b@example.com>", "RCPT TO:<d@example.com>"])
        self.assertIn(b"Subject: pipelined", data)
        self.assertTrue(wait_for(lambda: "500 5.3.3 Line too long" in self.postfix.maillog(), 30),
                        self.postfix.maillog()[-3000:])


if __name__ == "__main__":
    unittest.main()
