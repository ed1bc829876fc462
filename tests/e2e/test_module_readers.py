"""Attachments as the mail-format module of the bundled bases reads them,
through the real daemon: files whose first line merely looks like a header
field (minified JSON and CSS far past 64 KiB on one line) are delivered
whole, and messages attached as files (application/octet-stream or
message/rfc822 named .eml) that hide EICAR where one reader finds it and
another does not are blocked, also where Python's email package reads
one the way our MIME parser reads a message (its quoted-printable, base64
and uuencode readings, encoded words in a type, an encoding or a boundary,
RFC 2231 sections numbered twice, a NUL in a boundary). A line that only
begins like a delimiter line is read both ways in an attached message as
it is in the message itself."""
import base64
import email.policy
import unittest

import other_readers
from gateway_harness import wait_for
from mail_checks import (BLOCKED, EICAR, KEEP, SENDER, GatewayTestCase, copies_by_recipient, decoded_leaves,
                         eicar_inside, parse, received_id, scanned_statuses)

CRLF = b"\r\n"


def b64(data):
    return base64.encodebytes(data).replace(b"\n", CRLF)


def message(subject, body_with_header):
    return (b"From: " + SENDER.encode() + CRLF + b"To: someone@example.com" + CRLF + b"Subject: " + subject.encode() +
            CRLF + b"Message-ID: <" + subject.encode() + b"@example.org>" + CRLF +
            b"Date: Mon, 14 Dec 2026 10:00:00 +0000" + CRLF + b"MIME-Version: 1.0" + CRLF + body_with_header)


def with_attachment(subject, part):
    """A message of a text part and the given part."""
    return message(subject, b"Content-Type: multipart/mixed; boundary=\"OUT\"" + CRLF + CRLF + b"--OUT" + CRLF +
                   b"Content-Type: text/plain" + CRLF + CRLF + b"See the attachment." + CRLF + b"--OUT" + CRLF + part +
                   b"--OUT--" + CRLF)


def file_part(name, content_type, data):
    return (b"Content-Type: " + content_type + b"; name=\"" + name + b"\"" + CRLF +
            b"Content-Disposition: attachment; filename=\"" + name + b"\"" + CRLF +
            b"Content-Transfer-Encoding: base64" + CRLF + CRLF + b64(data))


def forwarded_part(inner):
    """A message attached as message/rfc822, as it stands."""
    return (b"Content-Type: message/rfc822; name=\"x.eml\"" + CRLF +
            b"Content-Disposition: attachment; filename=\"x.eml\"" + CRLF + CRLF + inner + CRLF)


def minified_json():
    items = []
    size = 0
    while size < 139000:
        item = b"{\"id\":%d,\"name\":\"item %d\",\"tags\":[\"a\",\"b\"],\"ok\":true}" % (len(items), len(items))
        items.append(item)
        size += len(item) + 1
    return b"[" + b",".join(items) + b"]"


def minified_css():
    rules = []
    size = 0
    while size < 130000:
        rule = b"body{margin:0}.c%d{color:#333;padding:0 4px}@media(max-width:600px){.c%d{display:none}}" % (
            len(rules), len(rules))
        rules.append(rule)
        size += len(rule)
    return b"".join(rules)


EICAR_PART = b"Content-Type: application/octet-stream" + CRLF + b"Content-Transfer-Encoding: base64" + CRLF + CRLF + \
    b64(EICAR)
TEXT_PART = b"Content-Type: text/plain" + CRLF + CRLF + b"hello" + CRLF


def inner_message(header, parts, boundary=b"IN", between=b""):
    """A message with the header fields given, then a multipart of the parts
    (`between` stands before each delimiter line but the first)."""
    body = b"--" + boundary + CRLF + (between + b"--" + boundary + CRLF).join(parts) + b"--" + boundary + b"--" + CRLF
    return (b"Subject: inner" + CRLF + header + b"Content-Type: multipart/mixed; boundary=\"" + boundary + b"\"" +
            CRLF + CRLF + body)


def python_shapes():
    """Attached messages from which Python's email package decodes EICAR
    (under one of its policies) where the mail-format module once read them
    otherwise. Those with a CR alone or a NUL go as files only: reception
    writes a forwarded message's line ends anew, and SMTP carries no NUL."""
    def one(encoding, body):
        return (b"Content-Type: application/octet-stream" + CRLF + b"Content-Transfer-Encoding: " + encoding + CRLF +
                CRLF + body + CRLF)

    mixed = b"multipart/mixed; boundary=\"IN\""
    return [
        ("qp-equals-lone-cr-octet-only", inner_message(b"", [TEXT_PART, one(
            b"quoted-printable", EICAR[:30] + b"=\rjunk\n" + EICAR[30:])])),
        # EICAR has 50 base64 digits: three more leave one over, and Python
        # shows the body as it stands.
        ("base64-one-digit-over", inner_message(b"", [TEXT_PART, one(b"base64", EICAR + CRLF + b"AAA")])),
        ("uuencode-bad-character", inner_message(b"", [TEXT_PART, one(
            b"x-uuencode", EICAR + CRLF + b"begin 644 x" + CRLF + b"Mabc" + CRLF + b"end")])),
        ("rfc2231-sections-twice", b"Subject: inner" + CRLF +
         b"Content-Type: multipart/mixed; boundary*0=\"Z\"; boundary*0=\"A\"" + CRLF + CRLF + b"--AZ" + CRLF +
         EICAR_PART + b"--AZ--" + CRLF),
        ("nul-in-boundary-octet-only", inner_message(b"", [TEXT_PART, EICAR_PART], boundary=b"IN\0")),
        ("encoded-word-type", inner_message(b"", [TEXT_PART, EICAR_PART]).replace(
            mixed, b"=?us-ascii?q?multipart/mixed?=; boundary=\"IN\"")),
        ("encoded-word-boundary", inner_message(b"", [TEXT_PART, EICAR_PART]).replace(
            mixed, b"multipart/mixed; boundary=\"=?us-ascii?q?IN?=\"")),
        ("encoded-word-encoding", inner_message(b"", [TEXT_PART, one(
            b"=?us-ascii?q?base64?=", base64.encodebytes(EICAR).replace(b"\n", CRLF))])),
    ]


def hidden_shapes():
    """Attached messages whose EICAR a reader decodes and another does not.
    A message/rfc822 part is taken apart by our MIME parser itself, and
    the module sees its parts: those shapes are sent both ways but the one
    only the parser reads (a repeated Content-Type in the forwarded
    message's own header) and those with lines too long for SMTP."""
    obsolete = (b"Content-Type: application/octet-stream" + CRLF + b"Content-Transfer-Encoding : base64" + CRLF +
                CRLF + b64(EICAR))
    # A field to the gateway and the module, named by the base64 of EICAR
    # with a blank before its colon; Python's email package takes the line
    # for the first of the body and decodes EICAR from it.
    line = base64.b64encode(EICAR)
    eicar_named_field = (b"Content-Type: application/octet-stream" + CRLF + b"Content-Transfer-Encoding: base64" +
                         CRLF + line[:76] + b" :" + CRLF + b" " + line[76:] + CRLF + CRLF)
    # Base64 that goes on behind a group padded after its first byte:
    # Python's email package stops at the padding, other readers decode on.
    behind_padding = (b"Content-Type: application/octet-stream" + CRLF + b"Content-Transfer-Encoding: base64" + CRLF +
                      CRLF + b64(EICAR[:1]) + b64(EICAR[1:]))
    return [
        ("base64-behind-padding", inner_message(b"", [TEXT_PART, behind_padding])),
        ("obsolete-colon-in-part", inner_message(b"", [TEXT_PART, obsolete])),
        ("eicar-named-field", inner_message(b"", [TEXT_PART, eicar_named_field])),
        ("obsolete-colon-first-field", b"Content-Type :multipart/mixed; boundary=IN" + CRLF + CRLF + b"--IN" + CRLF +
         EICAR_PART + b"--IN--" + CRLF),
        ("text-then-multipart-octet-only", b"Content-Type: text/plain" + CRLF +
         inner_message(b"", [TEXT_PART, EICAR_PART])),
        ("multipart-then-text", inner_message(b"", [TEXT_PART, EICAR_PART]).replace(
            b"\"IN\"" + CRLF + CRLF, b"\"IN\"" + CRLF + b"Content-Type: text/plain" + CRLF + CRLF, 1)),
        ("delimiter-with-junk", inner_message(b"", [TEXT_PART + b"--INjunk" + CRLF + EICAR_PART, TEXT_PART])),
        ("long-field", inner_message(b"X-Junk: " + b"j" * 139000 + CRLF, [TEXT_PART, EICAR_PART])),
        ("long-folded-field", inner_message(b"X-Junk: j" + (CRLF + b" " + b"j" * 900) * 155 + CRLF,
                                            [TEXT_PART, EICAR_PART])),
    ] + python_shapes()


class ModuleReadersTest(GatewayTestCase):

    def send_all(self, table):
        """Sends each (subject, message) to the policy's recipient and the
        processed copy's; returns {subject: statuses}."""
        gw = self.gw
        for subject, data in table:
            gw.send(SENDER, [BLOCKED, KEEP], data)
        ids = {subject: wait_for(lambda: received_id(gw.log(), subject + "@example.org"), 30) for subject, _ in table}
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 180), gw.queue_files())
        self.assertTrue(wait_for(lambda: all("policy" in scanned_statuses(gw.log(), i) for i in ids.values()), 30))
        log = gw.log()
        return {subject: scanned_statuses(log, ids[subject]) for subject, _ in table}

    def test_files_that_only_look_like_messages_are_delivered_whole(self):
        files = {"json-list": (b"data.json", b"application/json", minified_json()),
                 "json-object": (b"data.json", b"application/octet-stream",
                                 b"{\"key\":\"" + b"0123456789abcdef" * 8700 + b"\"}"),
                 "css": (b"site.css", b"text/css", minified_css())}
        table = [(subject, with_attachment(subject, file_part(*f))) for subject, f in files.items()]
        statuses = self.send_all(table)
        for subject, (name, _, data) in files.items():
            with self.subTest(subject):
                self.assertEqual(statuses[subject]["policy"], "CLEAN", statuses[subject])
                copies = copies_by_recipient(self.gw.relay, subject)
                self.assertEqual(sorted(copies), [BLOCKED, KEEP])
                for recipient, copy in copies.items():
                    delivered = [p.get_payload(decode=True) for p in parse(copy).walk()
                                 if p.get_filename() == name.decode()]
                    self.assertEqual(delivered, [data], recipient)

    def test_attached_messages_that_hide_eicar_are_blocked(self):
        for shape, inner in python_shapes():
            self.assertTrue(any(EICAR in f for policy in (email.policy.compat32, email.policy.default)
                                for _, files in decoded_leaves(inner, policy) for f in files), shape)
        table = []
        for shape, inner in hidden_shapes():
            table.append((shape + "-octet", with_attachment(shape + "-octet", file_part(
                b"x.eml", b"application/octet-stream", inner))))
            if not shape.endswith("-octet-only") and max(len(line) for line in inner.split(CRLF)) < 998:
                table.append((shape + "-rfc822", with_attachment(shape + "-rfc822", forwarded_part(inner))))
        statuses = self.send_all(table)
        got_eicar = other_readers.eicar_readers_by_copy(self.gw.relay, [subject for subject, _ in table])
        for subject, _ in table:
            with self.subTest(subject):
                self.assertIn(statuses[subject]["policy"], ("DETECTED", "ERROR"), statuses[subject])
                copies = copies_by_recipient(self.gw.relay, subject)
                self.assertNotIn(BLOCKED, copies)
                for recipient, copy in copies.items():
                    self.assertFalse(eicar_inside(copy), recipient)
                    self.assertEqual(got_eicar[subject, recipient], set(), recipient)

    def test_a_line_that_only_begins_like_a_delimiter_is_read_both_ways_at_any_depth(self):
        """Python's email package reads such a line as text, lenient readers
        as a delimiter: our MIME parser checks both readings in the message
        itself, the mail-format module in a message attached as a file,
        where the parser does not look. Clean both ways, the message is
        delivered; EICAR in the part that lenient readers find behind the
        line is found."""
        # EICAR as it stands behind a header of its own: only a reader that
        # starts a part there takes it out.
        eicar_part = b"Content-Type: application/octet-stream" + CRLF + CRLF + EICAR + CRLF
        shapes = [("clean-junk", b"--INjunk", TEXT_PART), ("clean-closing", b"--IN-->", TEXT_PART),
                  ("clean-case", b"--in", TEXT_PART), ("eicar-junk", b"--INjunk", eicar_part),
                  ("eicar-case", b"--in", eicar_part)]
        table = []
        for name, line, behind in shapes:
            inner = inner_message(b"", [TEXT_PART + line + CRLF + behind])
            table += [(name + "-top", message(name + "-top", inner[len(b"Subject: inner\r\n"):])),
                      (name + "-attached", with_attachment(name + "-attached", file_part(
                          b"x.eml", b"application/octet-stream", inner)))]
        statuses = self.send_all(table)
        for subject, _ in table:
            with self.subTest(subject):
                expected = "DETECTED" if subject.startswith("eicar") else "CLEAN"
                self.assertEqual(statuses[subject]["policy"], expected, statuses[subject])
                self.assertEqual(BLOCKED in copies_by_recipient(self.gw.relay, subject), expected == "CLEAN")


if __name__ == "__main__":
    unittest.main()
