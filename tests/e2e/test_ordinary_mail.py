"""Ordinary mail through the real daemon on the sample configuration, its
LogLevel and limits as shipped: hand-made messages and Python's email test
corpus (read from the installed test suite), each delivered whole, its
header as sent (From, To and Subject parse the same), or blocked with the
reason in the log; and the refusals of reception, each logged with the
client, the envelope when there is one, the reply and why."""
import email
import email.policy
import glob
import os
import re
import smtplib
import socket
import unittest
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

from gateway_harness import BASES, Gateway, wait_for

CORPUS = "/usr/lib/python3.11/test/test_email/data"
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
RECIPIENT = "bob@example.com"

# Corpus messages that cannot be read for sure: blocked, with the reason the
# log gives (msg_25's boundary parameter is cut to its first letters).
BLOCKED = {
    "msg_25.txt": "a multipart without a boundary",
    "msg_41.txt": "a multipart without a boundary",
}


def crlf(data):
    return re.sub(rb"\r\n|\r|\n", b"\r\n", data)


def as_bytes(message):
    return crlf(message.as_bytes())


def hand_made():
    """(name, message bytes, expected outcome): "delivered", or "blocked"."""
    cases = []

    plain = EmailMessage()
    plain["From"] = "Alice Example <alice@example.org>"
    plain["To"] = "Bob <bob@example.com>, carol@example.net"
    plain["Subject"] = "Lunch on Thursday"
    plain["Date"] = "Tue, 15 Dec 2026 09:00:00 +0000"
    plain["Message-ID"] = "<lunch.1@example.org>"
    plain.set_content("Hello Bob,\n\nshall we meet at noon?\n\n.\n..leading dots stay\n-- \nAlice\n")
    cases.append(("plain text", as_bytes(plain), "delivered"))

    utf8 = EmailMessage()
    utf8["From"] = "Zoë Ångström <zoe@example.org>"
    utf8["To"] = "Émile <emile@example.com>"
    utf8["Subject"] = "Réunion: café, crème brûlée et une très longue ligne d'objet qui doit être pliée " * 2
    utf8.set_content("Bonjour Émile,\n\nà jeudi — Zoë\n", charset="utf-8", cte="8bit")
    cases.append(("utf-8, encoded words, a folded subject, no Message-ID or Date", as_bytes(utf8), "delivered"))

    alternative = EmailMessage()
    alternative["From"] = "news@example.org"
    alternative["To"] = "bob@example.com"
    alternative["Subject"] = "Newsletter"
    alternative.set_content("Plain text version.\n")
    alternative.add_alternative("<html><body><p>HTML version.</p></body></html>\n", subtype="html")
    cases.append(("multipart/alternative", as_bytes(alternative), "delivered"))

    mixed = MIMEMultipart()
    mixed["From"] = "alice@example.org"
    mixed["To"] = "bob@example.com"
    mixed["Subject"] = "The report, as promised"
    mixed.attach(MIMEText("The report is attached.\n"))
    pdf = MIMEApplication(b"%PDF-1.4\n" + bytes(range(256)) * 64 + b"\n%%EOF\n", "pdf")
    pdf.add_header("Content-Disposition", "attachment", filename="report.pdf")
    mixed.attach(pdf)
    cases.append(("a PDF-like attachment", as_bytes(mixed), "delivered"))

    forwarded = EmailMessage()
    forwarded["From"] = "carol@example.net"
    forwarded["To"] = "bob@example.com"
    forwarded["Subject"] = "Fwd: Lunch on Thursday"
    forwarded.set_content("See below.\n")
    forwarded.add_attachment(plain)
    cases.append(("a forwarded message", as_bytes(forwarded), "delivered"))

    quoted = MIMEText("A line of =C3=A9 and a long line " + "x" * 200 + "\n", "plain", "utf-8")
    quoted.replace_header("Content-Transfer-Encoding", "quoted-printable")
    quoted["From"] = "alice@example.org"
    quoted["To"] = "bob@example.com"
    quoted["Subject"] = "Quoted-printable"
    cases.append(("quoted-printable", as_bytes(quoted), "delivered"))

    bare = b"Subject: no sender or recipient fields\r\n\r\nJust a body.\r\n"
    cases.append(("no From, To, Date or Message-ID", bare, "delivered"))

    infected = MIMEMultipart()
    infected["From"] = "alice@example.org"
    infected["To"] = "bob@example.com"
    infected["Subject"] = "Infected"
    infected.attach(MIMEText("See the attachment.\n"))
    part = MIMEApplication(EICAR)
    part.add_header("Content-Disposition", "attachment", filename="eicar.com")
    infected.attach(part)
    cases.append(("EICAR attached", as_bytes(infected), "blocked"))
    return cases


def corpus():
    """(file name, message bytes, expected outcome) of the corpus."""
    cases = []
    for path in sorted(glob.glob(os.path.join(CORPUS, "msg_*.txt"))):
        name = os.path.basename(path)
        with open(path, "rb") as f:
            cases.append((name, f.read(), "blocked" if name in BLOCKED else "delivered"))
    return cases


def header_and_body(data):
    """The header as mail readers end it (at the first line that is neither a
    field nor a continuation, an empty line dropped) and the body."""
    lines = data.splitlines(keepends=True)
    count = 0
    while count < len(lines) and re.match(rb"[\x21-\x39\x3b-\x7e]+:|[ \t]", lines[count]):
        count += 1
    head = b"".join(lines[:count])
    if count < len(lines) and lines[count] == b"\r\n":
        count += 1
    return head, b"".join(lines[count:])


def parsed_fields(data):
    message = email.message_from_bytes(data, policy=email.policy.default)
    return {name: str(message[name]) for name in ("From", "To", "Subject") if message[name] is not None}


@unittest.skipUnless(BASES and os.path.exists(os.path.join(BASES, "zeb.set")), "the bundled base set is not built")
class OrdinaryMailTest(unittest.TestCase):
    """One daemon for the whole table: every message goes in its own session
    with a sender of its own, and each test reads what became of one."""
    gw = None
    cases = {}

    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway({"LogLevel": "4"})
        try:
            cls.gw.start()
            assert cls.gw.wait_log('Manager "Send" started.')
            for index, (name, data, expected) in enumerate(hand_made() + corpus()):
                sender = "m%d@example.org" % index
                # As a mail client sends it: CR LF line ends.
                data = crlf(data)
                cls.cases[name] = (sender, data, expected)
                with smtplib.SMTP("127.0.0.1", cls.gw.port, timeout=60) as client:
                    client.sendmail(sender, [RECIPIENT], data)
            total = len(cls.cases)
            assert wait_for(lambda: cls.gw.log().count("SCANNED,") >= total and not cls.gw.queue_files(), 300), \
                "not every message was analysed and passed on"
        except BaseException:
            cls.gw.close()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.gw:
            cls.gw.close()

    def outcome(self, name):
        sender, data, expected = self.cases[name]
        log = self.gw.log()
        found = re.search(r"(\w+): RECEIVED, from=<%s>" % re.escape(sender), log)
        self.assertIsNotNone(found, "not received")
        scanned = re.findall(r"SCANNED, .*srcid=%s, (.*)" % found.group(1), log)
        delivered = [message for envelope, message in self.gw.relay.messages()
                     if envelope[0] == "MAIL FROM:<%s>" % sender]
        return data, expected, scanned, delivered

    def check(self, name):
        data, expected, scanned, delivered = self.outcome(name)
        self.assertEqual(len(scanned), 1, scanned)
        if expected == "blocked":
            self.assertEqual(delivered, [])
            # Blocked, and the log says why: the detection names or the reason.
            self.assertRegex(scanned[0], r'names="[^"]+"|reason="[^"]+"')
            if name in BLOCKED:
                self.assertIn('reason="%s"' % BLOCKED[name], scanned[0])
            self.assertTrue(scanned[0].endswith(", blocked"), scanned[0])
            return
        self.assertEqual(scanned[0], 'status="CLEAN"')
        self.assertEqual(len(delivered), 1)
        copy = delivered[0]
        # Reception takes a leading mbox separator out, as readers do.
        if data.startswith(b"From "):
            data = data.split(b"\r\n", 1)[1]
        sent_head, sent_body = header_and_body(data)
        copy_head, copy_body = header_and_body(copy)
        # Whole: the body unchanged, the header as sent with the gateway's
        # Received line above it and the fields reception adds beside it.
        self.assertEqual(copy_body, sent_body)
        self.assertIn(sent_head, copy_head)
        self.assertTrue(copy_head.endswith(b"\r\n"))
        self.assertTrue(copy_head.startswith(b"Received: from "), copy_head[:200])
        self.assertEqual({k: v for k, v in parsed_fields(copy).items() if k in parsed_fields(data)},
                         parsed_fields(data))
        copy_message = email.message_from_bytes(copy, policy=email.policy.default)
        for field in ("Message-ID", "Date", "From", "To"):
            self.assertIsNotNone(copy_message[field], field)


def add_case_tests():
    names = [name for name, _, _ in hand_made()] + [name for name, _, _ in corpus()]
    for name in names:
        def test(self, name=name):
            self.check(name)
        slug = re.sub(r"\W+", "_", name).strip("_").lower()
        setattr(OrdinaryMailTest, "test_" + slug, test)


add_case_tests()


class RefusalTest(unittest.TestCase):
    """Refusals of reception at the sample LogLevel: each leaves a line with
    the client's address, the envelope when known and the reply."""

    def setUp(self):
        self.gw = Gateway({"LogLevel": "4"})
        self.addCleanup(self.gw.close)
        self.gw.start()


    def refused_in_data(self, body):
        with smtplib.SMTP("127.0.0.1", self.gw.port, timeout=60) as client:
            client.ehlo("client.example")
            client.mail("alice@example.org")
            client.rcpt("bob@example.com")
            client.rcpt("carol@example.com")
            code, text = client.data(body)
        return code, text.decode()

    def test_refusals_are_logged_with_client_envelope_and_reply(self):
        envelope = r"from=<alice@example\.org>, to=<bob@example\.com>,<carol@example\.com>: "
        client = r"client client\.example\[127\.0\.0\.1\]"
        cases = [
            ("line too long", lambda: self.refused_in_data(b"Subject: long\r\n\r\n" + b"x" * 1200 + b"\r\n"),
             500, client + ", " + envelope + r"500 5\.3\.3 Line too long"),
            ("NUL", lambda: self.refused_in_data(b"Subject: nul\r\n\r\nbefore\x00after\r\n"),
             500, client + ", " + envelope + r"500 5\.6\.0 Bad character"),
            ("message over MaximalIncomingMessageSize",
             lambda: self.refused_in_data(b"Subject: big\r\n\r\n" + (b"y" * 998 + b"\r\n") * 10600),
             552, client + ", " + envelope + r"552 5\.2\.3 Requested mail action aborted: exceeded storage allocation"),
        ]
        for name, send, code, logged in cases:
            with self.subTest(name):
                got, _ = send()
                self.assertEqual(got, code)
                self.assertTrue(wait_for(lambda: re.search(r"\w+: RECEIVE: Refused, " + logged, self.gw.log()), 20),
                                self.gw.log()[-2000:])
        # SIZE announced over the limit: the envelope has its sender only.
        with smtplib.SMTP("127.0.0.1", self.gw.port, timeout=60) as smtp:
            smtp.ehlo("client.example")
            code, _ = smtp.mail("alice@example.org", ["SIZE=20000000"])
            self.assertEqual(code, 552)
        self.assertTrue(wait_for(lambda: re.search(
            r"\w+: RECEIVE: Refused, " + client + r", from=<alice@example\.org>, to=none: 552 5\.2\.3 ",
            self.gw.log()), 20), self.gw.log()[-2000:])
        self.assertEqual(len(re.findall(r"RECEIVE: Refused, ", self.gw.log())), 4, self.gw.log())

    def test_refusals_at_mail_and_rcpt_and_for_hops_say_why(self):
        client = r"RECEIVE: Refused, client client\.example\[127\.0\.0\.1\]"
        envelope = r"\w+: " + client + r", from=<alice@example\.org>, to="
        with smtplib.SMTP("127.0.0.1", self.gw.port, timeout=60) as smtp:
            smtp.ehlo("client.example")
            # An international address: SMTPUTF8 is not offered.
            smtp.command_encoding = "utf-8"
            self.assertEqual(smtp.mail("zo\u00eb@example.org")[0], 553)
            self.assertEqual(smtp.mail("alice@example.org")[0], 250)
            self.assertEqual(smtp.rcpt("\u00e9mile@example.com")[0], 553)
            # A quoted local part with a blank: the path ends at the blank.
            self.assertEqual(smtp.rcpt("\"john smith\"@example.com")[0], 501)
            # MaximalIncomingRcptsPerMessage is 100 in the sample configuration.
            codes = [smtp.rcpt("r%d@example.com" % n)[0] for n in range(101)]
            self.assertEqual(codes, [250] * 100 + [452])
            smtp.rset()
        # MaximalIncomingHops is 20.
        code, _ = self.refused_in_data(b"".join(b"Received: from hop%d by gw; Mon, 14 Dec 2026 10:00:00 +0000\r\n" % n
                                                for n in range(21)) + b"Subject: hops\r\n\r\nbody\r\n")
        self.assertEqual(code, 554)
        cases = [
            client + r": 553 5\.1\.7 Requested action not taken: mailbox name not allowed \(MAIL FROM:<zo\u00eb@example"
            r"\.org>: 8-bit characters in the address, and SMTPUTF8 is not offered\)",
            envelope + r"none: 553 5\.1\.3 Requested action not taken: mailbox name not allowed \(RCPT TO:<\u00e9mile@"
            r"example\.com>: 8-bit characters in the address, and SMTPUTF8 is not offered\)",
            envelope + r"none: 501 5\.5\.2 Syntax error in parameters or arguments \(RCPT TO:<\"john smith\"@example"
            r"\.com>: no \">\" ends the path before a blank\)",
            envelope + r"<r0@example\.com>,.*<r99@example\.com>: 452 4\.5\.3 Requested action not taken: mailbox "
            r"unavailable \(RCPT TO:<r100@example\.com>: too many recipients: more than "
            r"MaximalIncomingRcptsPerMessage=100 in one message\)",
            envelope + r"<bob@example\.com>,<carol@example\.com>: 554 5\.4\.6 Transaction failed \(too many hops: 21 "
            r"Received and Delivered-To fields, more than MaximalIncomingHops=20\)",
        ]
        # The command as the client gave it: smtplib writes "mail FROM:".
        for logged in cases:
            with self.subTest(logged):
                self.assertTrue(wait_for(lambda: re.search(logged, self.gw.log(), re.I), 20), self.gw.log()[-3000:])

    def test_a_client_over_the_session_limit_is_refused_with_421_logged(self):
        # MaximalIncomingSessionsPerIP is 4 in the sample configuration.
        held = []
        try:
            for _ in range(4):
                sock = socket.create_connection(("127.0.0.1", self.gw.port), timeout=60)
                held.append(sock)
                self.assertTrue(sock.makefile("rb").readline().startswith(b"220 "))
            with socket.create_connection(("127.0.0.1", self.gw.port), timeout=60) as extra:
                self.assertTrue(extra.makefile("rb").readline().startswith(b"421 4.3.1 "))
        finally:
            for sock in held:
                sock.close()
        self.assertTrue(wait_for(lambda: re.search(
            r"RECEIVE: Refused, client \[127\.0\.0\.1\]: 421 4\.3\.1 \S+ ESMTP 421 Service not available", self.gw.log()),
            20), self.gw.log()[-2000:])


if __name__ == "__main__":
    unittest.main()
