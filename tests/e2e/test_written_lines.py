"""What the gateway writes itself read back by a strict next hop, vestra
itself, which refuses a line over 1000 characters: delivery reports of long
and self-contradicting refusals and the notices of a message whose file name
and Message-ID are very long all pass it, with no line over 998 octets. And
a bad command line costs only itself through a real Postfix client."""
import email
import email.policy
import os
import smtplib
import tempfile
import unittest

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


class StrictNextHopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (BASES and os.path.exists(os.path.join(BASES, "zeb.set"))):
            raise unittest.SkipTest("the bundled base set is not built")
        cls.scripted = ScriptedRelay(tempfile.mkdtemp(prefix="vestra-scripted-"))
        try:
            cls.gw = ChainGateway(cls.scripted.port)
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
