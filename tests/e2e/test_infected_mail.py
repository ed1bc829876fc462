"""Nothing infected reaches a recipient as clean: the real daemon with the
bundled bases and a capture relay, sent a table of messages that carry the
EICAR test file where mail clients find it (nested parts, forwarded
messages, every transfer encoding, odd line ends, part names that decode to
line ends). Each goes to three recipients (see mail_checks): the policy
blocks it, the processed copy holds no EICAR, and the copy whose every part
is replaced holds nothing the gateway did not see."""
import base64
import binascii
import email.policy
import os
import quopri
import re
import socket
import unittest

import other_readers
from gateway_harness import wait_for
from mail_checks import (ALL, BLOCKED, EICAR, KEEP, PLACEHOLDER, SENDER, GatewayTestCase, canonical,
                         copies_by_recipient, defects, eicar_inside, received_id, scanned_statuses, unseen_parts)

CRLF = b"\r\n"


def uuencoded(data, name=b"eicar.com"):
    lines = [b"begin 644 " + name]
    for start in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[start:start + 45], backtick=True).rstrip(b"\n"))
    return CRLF.join(lines + [b"`", b"end"]) + CRLF


def leaf(encoding, name=b"eicar.com"):
    """A part holding EICAR in the given transfer encoding."""
    disposition = b"Content-Disposition: attachment; filename=\"" + name + b"\"" + CRLF
    if encoding == "base64":
        return (b"Content-Type: application/octet-stream" + CRLF + disposition +
                b"Content-Transfer-Encoding: base64" + CRLF + CRLF + base64.encodebytes(EICAR).replace(b"\n", CRLF))
    if encoding == "quoted-printable":
        return (b"Content-Type: application/octet-stream" + CRLF + disposition +
                b"Content-Transfer-Encoding: quoted-printable" + CRLF + CRLF +
                quopri.encodestring(EICAR).replace(b"\n", CRLF) + b"=" + CRLF)
    if encoding == "x-uuencode":
        return (b"Content-Type: application/octet-stream" + CRLF + disposition +
                b"Content-Transfer-Encoding: x-uuencode" + CRLF + CRLF + uuencoded(EICAR, name))
    # A uuencoded block inside the text of a plain part.
    return b"Content-Type: text/plain" + CRLF + CRLF + b"See below." + CRLF + uuencoded(EICAR, name) + b"Bye." + CRLF


def nested(depth, subtype, inner):
    """inner at the given depth: each level a multipart with a text part of its own."""
    for level in range(depth, 0, -1):
        boundary = b"=_level%d_%s" % (level, subtype.encode())
        inner = (b"Content-Type: multipart/" + subtype.encode() + b"; boundary=\"" + boundary + b"\"" + CRLF + CRLF +
                 b"--" + boundary + CRLF + b"Content-Type: text/plain" + CRLF + CRLF + b"level %d" % level + CRLF +
                 b"--" + boundary + CRLF + inner + b"--" + boundary + b"--" + CRLF)
    return inner


def message(subject, body_with_header):
    return (b"From: " + SENDER.encode() + CRLF + b"To: someone@example.com" + CRLF + b"Subject: " + subject.encode() +
            CRLF + b"Message-ID: <" + subject.encode() + b"@example.org>" + CRLF +
            b"Date: Mon, 14 Dec 2026 10:00:00 +0000" + CRLF + b"MIME-Version: 1.0" + CRLF + body_with_header)


def forwarded(inner_leaf):
    """A message/rfc822 part holding a message with the leaf attached."""
    inner = (b"Subject: forwarded" + CRLF + b"Content-Type: multipart/mixed; boundary=\"fw\"" + CRLF + CRLF +
             b"--fw" + CRLF + inner_leaf + b"--fw--" + CRLF)
    return b"Content-Type: message/rfc822" + CRLF + CRLF + inner


def encoded_name_leaf(name_parameter):
    """A base64 part of harmless bytes whose name is given as written."""
    return (b"Content-Type: application/octet-stream; " + name_parameter + CRLF +
            b"Content-Transfer-Encoding: base64" + CRLF + CRLF + base64.encodebytes(b"MZ harmless").replace(b"\n", CRLF))


# A decoded name that would end the placeholder's line and start a part that
# carries EICAR, or add header lines, if it were written as it stands.
INJECTED = (b"\r\n\r\n--BB\r\nContent-Type: application/octet-stream; name=eicar.com\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.b64encode(EICAR) + b"\r\n--BB\r\n"
            b"Bcc: evil@example.net\r\n\r\nx.scr")


def rfc2047(text):
    return b"=?utf-8?b?" + base64.b64encode(text) + b"?="


def rfc2231(text):
    return b"utf-8''" + b"".join(b"%%%02X" % c if c < 33 or c in b"%'*;\"" else bytes([c]) for c in text)


def cases():
    table = []
    encodings = ("base64", "quoted-printable", "x-uuencode", "inline-uu")
    for depth in range(1, 7):
        for index, subtype in enumerate(("mixed", "alternative", "related")):
            encoding = encodings[(depth + index) % 4]
            table.append(("depth-%d-%s-%s" % (depth, subtype, encoding), nested(depth, subtype, leaf(encoding))))
    for encoding in encodings:
        table.append(("depth-3-%s" % encoding, nested(3, "mixed", leaf(encoding))))
    table.append(("forwarded", nested(1, "mixed", forwarded(leaf("base64")))))
    table.append(("forwarded-deeper", nested(2, "alternative", forwarded(nested(2, "mixed", leaf("base64"))))))
    # Bare CR and bare LF in the message header and in part headers.
    multipart = (b"--BB\r\nContent-Type: text/plain\r\n\r\nhello\r\n--BB\r\n" + leaf("base64") + b"--BB--\r\n")
    table.append(("bare-cr-header", b"X-Note: x\rContent-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n" + multipart))
    table.append(("bare-lf-header", b"X-Note: x\nContent-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n" + multipart))
    part_with_cr = (b"Content-Type: text/plain\rContent-Type: application/octet-stream\r"
                    b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.encodebytes(EICAR).replace(b"\n", CRLF))
    table.append(("bare-cr-part-header", b"Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\n" +
                  part_with_cr + b"--BB--\r\n"))
    table.append(("bare-lf-everywhere", (b"Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n" +
                                         multipart).replace(CRLF, b"\n")))
    # A part written out in a text body, as a text that quotes a message
    # does: some readers decode it behind its encoding field.
    table.append(("part-quoted-in-text", b"Content-Type: text/plain\r\n\r\nThe message was:\r\n" + leaf("base64")))
    table.append(("part-quoted-in-epilogue", b"Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\n"
                  b"Content-Type: text/plain\r\n\r\nhello\r\n--BB--\r\n" + leaf("base64")))
    table.append(("bare-cr-boundaries", (b"Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n" +
                                         multipart).replace(b"\r\n--BB", b"\r--BB")))
    # Names that decode to line ends: as encoded words and RFC 2231 values,
    # for a part inside a multipart and for the message's only part.
    for form, parameter in (("rfc2047", b"name=\"" + rfc2047(INJECTED) + b"\""),
                            ("rfc2231", b"name*=" + rfc2231(INJECTED))):
        table.append(("name-%s-part" % form, b"Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n--BB\r\n" +
                      encoded_name_leaf(parameter) + b"--BB\r\n" + leaf("base64") + b"--BB--\r\n"))
        table.append(("name-%s-first" % form, encoded_name_leaf(parameter)))
    table += structure_readers_could_read_differently()
    return [(name, message(name, body)) for name, body in table]


def structure_readers_could_read_differently():
    """Headers and bodies that one reader takes apart otherwise than another:
    the gateway must not check one reading while the next hop shows another."""
    b64 = base64.encodebytes(EICAR).replace(b"\n", CRLF)

    def mixed(parameters, delimiter, extra=b""):
        return (b"Content-Type: multipart/mixed; " + parameters + CRLF + extra + CRLF + b"--" + delimiter + CRLF +
                b"Content-Type: text/plain\r\n\r\nhello\r\n--" + delimiter + CRLF + leaf("base64") + b"--" +
                delimiter + b"--" + CRLF)

    inner = (b"Subject: inner\r\nContent-Type: multipart/mixed; boundary=II\r\n\r\n--II\r\n" + leaf("base64") +
             b"--II--\r\n")
    from_line = (b"From sender@example.org Mon Dec 14 10:00:00 2026\r\n" + inner)
    encoded_inner = base64.encodebytes(inner).replace(b"\n", CRLF)
    text_then_b64 = (b"Content-Type: multipart/mixed; boundary=AA\r\n\r\n--AA\r\nContent-Type: text/plain\r\n\r\n"
                     b"hi\r\nbegin 644 x\r\n--AA\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Transfer-Encoding: base64\r\n\r\nend\r\nA" + b64 + b"--AA--\r\n")
    return [
        ("field-name-prefix", b"Content-TypeX: multipart/mixed; boundary=ZZ\r\n" + mixed(b"boundary=AA", b"AA")),
        ("boundary-plain-and-2231", mixed(b"boundary=AA; boundary*=BB", b"AA")),
        ("boundary-2231-and-plain", mixed(b"boundary*=BB; boundary=AA", b"AA")),
        ("boundary-two-fields", b"Content-Type: multipart/mixed; boundary=BB\r\n" + mixed(b"boundary=AA", b"AA")),
        ("boundary-quote-then-text", mixed(b"boundary=\"BB\"x", b"\"BB\"x")),
        ("boundary-backslash", mixed(b"boundary=\"B\\B\"", b"B\\B")),
        ("boundary-control", mixed(b"boundary=\"B\x0bB\"", b"B\x0bB")),
        ("boundary-line-end", mixed(b"boundary*=utf-8''%0D%0ABcc%3A%20x%40example.net", b"\r\nBcc: x@example.net")),
        ("multipart-base64", b"Content-Type: multipart/mixed; boundary=BB\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         b64),
        ("forwarded-base64", b"Content-Type: multipart/mixed; boundary=AA\r\n\r\n--AA\r\nContent-Type: message/rfc822\r\n"
         b"Content-Transfer-Encoding: base64\r\n\r\n" + encoded_inner + b"--AA--\r\n"),
        ("from-line-in-part", b"Content-Type: multipart/mixed; boundary=AA\r\n\r\n--AA\r\nContent-Type: text/plain\r\n"
         b"From x\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + b"--AA--\r\n"),
        ("from-line-forwarded", b"Content-Type: message/rfc822\r\n\r\n" + from_line),
        ("continuation-first", b"Content-Type: multipart/mixed; boundary=AA\r\n\r\n--AA\r\n x\r\n"
         b"Content-Transfer-Encoding: base64\r\nContent-Type: application/octet-stream\r\n\r\n" + b64 + b"--AA--\r\n"),
        ("uu-block-left-open", text_then_b64),
        ("digest", b"Content-Type: multipart/digest; boundary=DD\r\n\r\n--DD\r\n\r\n"
         b"Content-Type: multipart/mixed; boundary=CC\r\n\r\n--CC\r\n" + leaf("base64") + b"--CC--\r\n--DD--\r\n"),
        ("delivery-report-block", b"Content-Type: multipart/report; report-type=delivery-status; boundary=DD\r\n\r\n"
         b"--DD\r\nContent-Type: message/delivery-status\r\n\r\n:x\r\nContent-Transfer-Encoding: base64\r\n" + b64 +
         b"--DD--\r\n"),
    ] + bounce_shapes(EICAR)


def bounce_shapes(data):
    """The shapes of real bounces with data inside: a quoted boundary with
    printable characters outside RFC 2046's set, and a delivery report in
    base64 or quoted-printable, its decoded text the data itself or a
    header block over it (as a reader that reads a report as a message
    takes it). Clean they are delivered (test_benign_set); with EICAR they
    are the infected twins."""
    table = []
    attachment = (b"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a.com\"\r\n"
                  b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.encodebytes(data).replace(b"\n", CRLF))
    for c in b"!#$%&*;<>@[]^`{|}~":
        boundary = b"==_1233" + bytes([c]) + b"467@mx.example.be==_"
        table.append(("boundary-quoted-%02x" % c, b"Content-Type: multipart/report; boundary=\"" + boundary + b"\"" +
                      CRLF + CRLF + b"--" + boundary + CRLF + b"Content-Type: text/plain\r\n\r\nbounced\r\n--" +
                      boundary + CRLF + attachment + b"--" + boundary + b"--" + CRLF))
    block = (b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             base64.encodebytes(data).replace(b"\n", CRLF))
    for name, encoding, text in (("base64-file", b"base64", base64.encodebytes(data)),
                                 ("qp-file", b"quoted-printable", quopri.encodestring(data) + b"=\n"),
                                 ("base64-block", b"base64", base64.encodebytes(block)),
                                 ("qp-block", b"Quoted-Printable", quopri.encodestring(block))):
        table.append(("delivery-report-" + name,
                      b"Content-Type: multipart/report; report-type=delivery-status; boundary=DD\r\n\r\n"
                      b"--DD\r\nContent-Type: text/plain\r\n\r\nbounced\r\n--DD\r\n"
                      b"Content-Type: message/delivery-status\r\nContent-Transfer-Encoding: " + encoding + CRLF + CRLF +
                      text.replace(b"\r\n", b"\n").replace(b"\n", CRLF) + b"--DD--\r\n"))
    return table


class InfectedMailTest(GatewayTestCase):

    def test_table_of_infected_messages(self):
        gw = self.gw
        table = cases()
        for name, data in table:
            gw.send(SENDER, [BLOCKED, KEEP, ALL], data)
        ids = {name: wait_for(lambda: received_id(gw.log(), name + "@example.org"), 10) for name, _ in table}
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 180), gw.queue_files())
        # The log is written behind the queue: wait for every verdict.
        self.assertTrue(wait_for(lambda: all("policy" in scanned_statuses(gw.log(), i) for i in ids.values()), 30))
        log = gw.log()
        got_eicar = other_readers.eicar_readers_by_copy(gw.relay, [name for name, _ in table])
        for name, data in table:
            with self.subTest(name):
                infected = eicar_inside(canonical(data))
                statuses = scanned_statuses(log, ids[name])
                self.assertIn("policy", statuses, ids[name])
                copies = copies_by_recipient(gw.relay, name)
                for recipient, copy in copies.items():
                    self.assertFalse(eicar_inside(copy), recipient)
                    self.assertEqual(got_eicar[name, recipient], set(), recipient)
                    self.assertNotIn(b"\r\nBcc:", copy.split(b"\r\n\r\n")[0], recipient)
                if ALL in copies:
                    self.assertEqual(unseen_parts(copies[ALL]), [])
                if infected:
                    # Blocked for the policy's recipient, never clean anywhere.
                    self.assertNotIn("CLEAN", statuses.values(), statuses)
                    self.assertNotIn(BLOCKED, copies)
                    self.assertIn("BLOCKED, rcpt=<%s>" % BLOCKED, log)

    def test_placeholders_and_notifications_are_well_formed(self):
        gw = self.gw
        text = b"Content-Type: text/plain" + CRLF + CRLF + b"hello" + CRLF
        body = nested(2, "mixed", leaf("base64", b"x.scr") + b"--=_level2_mixed" + CRLF + leaf("base64") +
                      b"--=_level2_mixed" + CRLF + text)
        gw.send(SENDER, [BLOCKED, KEEP, ALL], message("placeholders", body))
        self.assertTrue(wait_for(lambda: gw.queue_files() == [] and len(self.notifications()) >= 3, 60),
                        gw.queue_files())
        copies = copies_by_recipient(gw.relay, "placeholders")
        self.assertEqual(sorted(copies), [ALL, KEEP])
        for recipient, copy in copies.items():
            with self.subTest(recipient):
                self.assertEqual(defects(copy), [])
                self.assertFalse(eicar_inside(copy))
        self.assertIn(PLACEHOLDER, copies[ALL])
        for envelope, data in self.notifications():
            with self.subTest(envelope[1]):
                self.assertEqual(defects(data), [])
                note = email.message_from_bytes(data, policy=email.policy.default)
                for name in ("From", "To", "Date", "Message-ID", "Subject"):
                    self.assertIsNotNone(note[name], name)
        admin = [d for e, d in self.notifications() if e[1] == "RCPT TO:<postmaster@localhost>"]
        self.assertTrue(any(b"A copy of the message was kept in the backup as " in d for d in admin), admin)

    def test_mail_that_cannot_be_checked_is_blocked_and_kept(self):
        """A multipart whose parts cannot be told apart is not checked: the
        sample configuration blocks it, keeps it in the quarantine and tells
        the administrator."""
        gw = self.gw
        body = (b"Content-Type: multipart/mixed" + CRLF + CRLF + b"--BB" + CRLF + leaf("base64") + b"--BB--" + CRLF)
        gw.send(SENDER, [BLOCKED], message("unreadable", body))
        self.assertTrue(wait_for(lambda: gw.queue_files() == [] and self.notifications(), 60), gw.queue_files())
        envelope_id = wait_for(lambda: received_id(gw.log(), "unreadable@example.org"))
        self.assertTrue(wait_for(lambda: scanned_statuses(gw.log(), envelope_id)))
        self.assertEqual(scanned_statuses(gw.log(), envelope_id), {"policy": "ERROR"})
        self.assertIn("%s: BLOCKED, rcpt=<%s>" % (envelope_id, BLOCKED), gw.log())
        self.assertEqual(copies_by_recipient(gw.relay, "unreadable"), {})
        self.assertEqual(os.listdir(os.path.join(gw.root, "quarantine")), [envelope_id])
        self.assertTrue(wait_for(lambda: any(e[1] == "RCPT TO:<postmaster@localhost>" for e, _ in self.notifications()),
                                 30))
        # The log, the BLOCKED line and the notice say where the copy lies,
        # what was found and why.
        copy = os.path.join(gw.root, "quarantine", envelope_id)
        lines = [line for line in gw.log().splitlines() if envelope_id in line]
        self.assertTrue([line for line in lines
                         if line.endswith("%s: QUARANTINE: Message stored in quarantine, file: %s." % (envelope_id, copy))],
                        lines)
        self.assertFalse([line for line in lines if "BACKUP" in line], lines)
        self.assertTrue([line for line in lines if re.search(
            r"%s: BLOCKED, rcpt=<%s>, size=\d+, status=\"ERROR\", names=\"\", "
            r"reason=\"a multipart without a boundary\"$" % (envelope_id, re.escape(BLOCKED)), line)], lines)
        admin = [d for e, d in self.notifications() if e[1] == "RCPT TO:<postmaster@localhost>" and copy.encode() in d]
        self.assertEqual(len(admin), 1, self.notifications())
        self.assertIn(("A copy of the message was put in the quarantine as %s." % copy).encode(), admin[0])
        self.assertNotIn(b"backup", admin[0])

    def test_clean_mail_reaches_the_next_hop_as_it_was_read(self):
        """Line ends are CR LF once received: the next hop reads the lines
        the check read. A CR inside a header line is a blank, CRs before a
        line's LF belong to its line end. A lone dot that did not end the
        data stays a dot."""
        gw = self.gw
        data = (b"From: " + SENDER.encode() + b"\r\nTo: b@example.com\r\nSubject: lines\rX-After-CR: 1\r\n"
                b"Message-ID: <lines@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n"
                b"one\rtwo\nthree\r\n.\nfour\r\n.\r\r\nfive\r\n")
        with socket.create_connection(("127.0.0.1", gw.port), timeout=30) as client:
            reader = client.makefile("rb")
            reader.readline()
            for command in (b"HELO c", b"MAIL FROM:<%s>" % SENDER.encode(), b"RCPT TO:<%s>" % KEEP.encode(), b"DATA"):
                client.sendall(command + b"\r\n")
                while reader.readline()[3:4] == b"-":
                    pass
            client.sendall(data + b".\r\nQUIT\r\n")
            self.assertEqual(reader.readline()[:3], b"250")
        self.assertTrue(gw.relay.wait_count(1, 60))
        delivered = gw.relay.messages()[0][1]
        self.assertTrue(delivered.endswith(
            b"\r\nSubject: lines X-After-CR: 1\r\n"
            b"Message-ID: <lines@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n"
            b"one\r\ntwo\r\nthree\r\n.\r\nfour\r\n.\r\nfive\r\n"), delivered)

    def notifications(self):
        return [(e, d) for e, d in self.gw.relay.messages() if e and e[0] in ("MAIL FROM:<>", "MAIL FROM:<<>>")]


if __name__ == "__main__":
    unittest.main()
