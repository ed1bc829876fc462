"""Header field syntax and MIME structures through the real daemon with the
bundled bases: the shapes an attacker could use to make the gateway check
other bytes than a mail reader decodes are blocked, and the ordinary shapes
that every common reader reads one way are delivered with their header as
it came (a field name that begins with a digit, mail exported from a mail
store with its mbox line, the RFC 2231 boundary mutt writes, a comment
behind a boundary, empty parts, a forwarded message under base64 or
quoted-printable). A field with blanks before its colon (RFC 5322's
obsolete form) is one for some readers and the first line of the body for
others, Python's email package among them: in the message's own header
reception writes it without the blanks, so every reader reads one header;
in a part's header it makes the part malformed. So does an RFC 2047 encoded
word in a type, a transfer encoding or a boundary, which Python's email
package (its default policy) decodes and other readers keep. Inside a
forwarded message under base64 a part keeps its own line ends: a
quoted-printable "=" before a CR alone, a delimiter behind a CR alone."""
import base64
import email
import email.policy
import quopri
import unittest

from gateway_harness import wait_for
from mail_checks import BLOCKED, EICAR, SENDER, GatewayTestCase, canonical, received_id, scanned_statuses

CRLF = b"\r\n"
B64_EICAR = base64.encodebytes(EICAR).replace(b"\n", CRLF)


def eicar_part(encoding_field=b"Content-Transfer-Encoding: base64"):
    return (b"Content-Type: application/octet-stream" + CRLF +
            b"Content-Disposition: attachment; filename=\"eicar.com\"" + CRLF + encoding_field + CRLF + CRLF + B64_EICAR)


def mixed(parts, boundary=b"BB", parameters=None):
    """A multipart/mixed header field and body of the given parts."""
    body = b"".join(b"--" + boundary + CRLF + part for part in parts) + b"--" + boundary + b"--" + CRLF
    return b"Content-Type: multipart/mixed; " + (parameters or b"boundary=\"" + boundary + b"\"") + CRLF, body


def text_part(text=b"hello"):
    return b"Content-Type: text/plain" + CRLF + CRLF + text + CRLF


def header(subject, extra=b""):
    return (b"From: " + SENDER.encode() + CRLF + b"To: " + BLOCKED.encode() + CRLF + b"Subject: " + subject.encode() +
            CRLF + b"Message-ID: <" + subject.encode() + b"@example.org>" + CRLF +
            b"Date: Mon, 14 Dec 2026 10:00:00 +0000" + CRLF + b"MIME-Version: 1.0" + CRLF + extra)


def message(subject, fields_and_body):
    fields, body = fields_and_body
    return header(subject, fields) + CRLF + body


def inner_message(parts):
    fields, body = mixed(parts, b"II")
    return b"Subject: inner" + CRLF + b"From: x@example.org" + CRLF + fields + CRLF + body


def forwarded(encoding, inner):
    if encoding == "base64":
        text = base64.encodebytes(inner).replace(b"\n", CRLF)
    else:
        text = quopri.encodestring(inner.replace(CRLF, b"\n")).replace(b"\n", CRLF)
    return (b"Content-Type: message/rfc822" + CRLF + b"Content-Transfer-Encoding: " + encoding.encode() + CRLF + CRLF +
            text)


def field_named_by_eicar(separator=b" :"):
    """A part header whose last field is named by the base64 of EICAR, with
    blanks before its colon. To RFC 5322 readers (and so to the gateway)
    a field: the part is empty. Python's email package ends the header at
    that line and decodes EICAR from the body that starts there."""
    line = base64.b64encode(EICAR)
    return (b"Content-Type: application/octet-stream" + CRLF + b"Content-Transfer-Encoding: base64" + CRLF +
            line[:76] + separator + CRLF + b" " + line[76:] + CRLF + CRLF)


def encoded_word_shapes():
    """Messages whose type, encoding or boundary holds an encoded word:
    Python's email package, under its default policy, decodes EICAR."""
    parts = [text_part(), eicar_part()]
    body = mixed(parts)[1]

    def typed(name, content_type):
        return name, header(name, b"Content-Type: " + content_type + CRLF) + CRLF + body

    return [
        typed("encoded-word-type", b"=?us-ascii?q?multipart/mixed?=; boundary=\"BB\""),
        typed("encoded-word-type-b", b"=?us-ascii?b?bXVsdGlwYXJ0L21peGVk?=; boundary=\"BB\""),
        typed("encoded-word-subtype", b"multipart/=?us-ascii?q?mixed?=; boundary=\"BB\""),
        typed("encoded-word-two-words", b"=?us-ascii?q?multi?==?us-ascii?q?part/mixed?=; boundary=\"BB\""),
        typed("encoded-word-type-and-boundary", b"=?us-ascii?q?multipart/mixed;_boundary=3DBB?="),
        typed("encoded-word-boundary", b"multipart/mixed; boundary=\"=?us-ascii?q?BB?=\""),
        typed("encoded-word-boundary-b", b"multipart/mixed; boundary=\"=?us-ascii?b?QkI=?=\""),
        ("encoded-word-cte", message("encoded-word-cte", mixed([
            text_part(), eicar_part(b"Content-Transfer-Encoding: =?us-ascii?q?base64?=")]))),
        ("encoded-word-cte-b", message("encoded-word-cte-b", mixed([
            text_part(), eicar_part(b"Content-Transfer-Encoding: =?us-ascii?b?YmFzZTY0?=")]))),
    ]


def own_line_end_shapes():
    """(name, message, the forwarded message) of base64 forwarded messages
    whose parts a reader of the decoded message reads at a CR alone."""
    qp = (b"Content-Type: application/octet-stream" + CRLF + b"Content-Transfer-Encoding: quoted-printable" + CRLF +
          CRLF + EICAR[:30] + b"=\rjunk\n" + EICAR[30:] + CRLF)
    hidden = (text_part() + b"--II\r" + b"Content-Type: application/octet-stream\rContent-Transfer-Encoding: base64\r\r" +
              base64.b64encode(EICAR) + b"\r")
    shapes = [("forwarded-qp-equals-lone-cr", inner_message([text_part(), qp])),
              ("forwarded-delimiter-after-lone-cr", inner_message([hidden]))]
    return [(name, message(name, mixed([text_part(), forwarded("base64", inner)])), inner) for name, inner in shapes]


def attacker_shapes():
    """Messages from which a reader decodes EICAR (or, with the obsolete
    field syntax, where readers take another part for the body)."""
    obsolete = b"Content-Transfer-Encoding : base64"
    return [
        ("eicar-field-name", message("eicar-field-name", mixed([text_part(), field_named_by_eicar()]))),
        ("eicar-field-name-tab", message("eicar-field-name-tab", mixed([text_part(), field_named_by_eicar(b"\t:")]))),
        ("eicar-field-name-forwarded", message("eicar-field-name-forwarded", mixed([
            text_part(), forwarded("base64", b"Subject: inner" + CRLF + field_named_by_eicar())]))),
        ("cte-obsolete-blanks", message("cte-obsolete-blanks", mixed([text_part(), eicar_part(obsolete)]))),
        ("cte-obsolete-in-eml", message("cte-obsolete-in-eml", mixed([
            text_part(), b"Content-Type: message/rfc822" + CRLF + CRLF + inner_message([eicar_part(obsolete)])]))),
        ("two-types-text-first", header("two-types-text-first", b"Content-Type: text/plain" + CRLF +
                                        mixed([text_part(), eicar_part()])[0]) + CRLF +
         mixed([text_part(), eicar_part()])[1]),
        ("two-types-multipart-first", header("two-types-multipart-first", mixed([text_part(), eicar_part()])[0] +
                                             b"Content-Type: text/plain" + CRLF) + CRLF +
         mixed([text_part(), eicar_part()])[1]),
        ("forwarded-base64-eicar", message("forwarded-base64-eicar", mixed([
            text_part(), forwarded("base64", inner_message([text_part(b"inner"), eicar_part()]))]))),
        ("forwarded-qp-eicar", message("forwarded-qp-eicar", mixed([
            text_part(), forwarded("quoted-printable", inner_message([eicar_part()]))]))),
    ] + encoded_word_shapes() + [(name, data) for name, data, _ in own_line_end_shapes()]


def ordinary_shapes():
    """(name, message sent, what the next hop must receive behind the
    gateway's Received header)."""
    def same(name, data):
        return name, data, data

    mutt = message("mutt-rfc2231-boundary", mixed([text_part(), text_part(b"second")], b"abcdef.mutt",
                                                   b"boundary*=\"ansi-x3.4-1968''abcdef.mutt\""))
    comment = message("boundary-comment", mixed([text_part(), text_part(b"second")], b"b1", b"boundary=b1 (a comment)"))
    empty = message("empty-attachment", mixed([
        text_part(), b"Content-Type: application/octet-stream" + CRLF +
        b"Content-Disposition: attachment; filename=\"empty.bin\"" + CRLF + b"Content-Transfer-Encoding: base64" +
        CRLF + CRLF, b"", b"Content-Type: application/octet-stream; name=\"none.bin\"" + CRLF]))
    clean_inner = inner_message([text_part(b"forwarded text"), b"Content-Type: application/octet-stream" + CRLF +
                                 b"Content-Transfer-Encoding: base64" + CRLF + CRLF +
                                 base64.encodebytes(b"MZ harmless").replace(b"\n", CRLF)])
    mbox_line = b"From sender@example.org Mon Dec 14 10:00:00 2026" + CRLF
    plain = message("mbox-from-line", mixed([text_part()]))
    obsolete_subject = message("subject-obsolete-blanks", mixed([text_part()])).replace(
        b"Subject: subject-obsolete-blanks", b"Subject : hello", 1)
    # Python's email package would decode EICAR from the body this field
    # begins; written without the blank, it is a field to every reader.
    eicar_top = header("eicar-field-name-top", field_named_by_eicar())
    return [
        same("mutt-rfc2231-boundary", mutt),
        same("boundary-comment", comment),
        same("empty-attachment", empty),
        same("forwarded-base64-clean", message("forwarded-base64-clean", mixed([
            text_part(), forwarded("base64", clean_inner)]))),
        same("forwarded-qp-clean", message("forwarded-qp-clean", mixed([
            text_part(), forwarded("quoted-printable", clean_inner)]))),
        same("digit-field-name", header("digit-field-name", b"1X-Score: 5" + CRLF) + CRLF + b"Hello." + CRLF),
        ("mbox-from-line", mbox_line + plain, plain),
        ("subject-obsolete-blanks", obsolete_subject, obsolete_subject.replace(b"Subject : hello", b"Subject: hello")),
        ("eicar-field-name-top", eicar_top, eicar_top.replace(b" :" + CRLF, b":" + CRLF, 1)),
    ]


class HeaderSyntaxTest(GatewayTestCase):

    def scanned(self, message_ids):
        gw = self.gw
        ids = {key: wait_for(lambda: received_id(gw.log(), key + "@example.org"), 20) for key in message_ids}
        self.assertTrue(all(ids.values()), ids)
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 120), gw.queue_files())
        self.assertTrue(wait_for(lambda: all("policy" in scanned_statuses(gw.log(), i) for i in ids.values()), 30))
        return ids

    def delivered(self, message_id):
        for envelope, data in self.gw.relay.messages():
            if envelope[0] == "MAIL FROM:<%s>" % SENDER and b"<" + message_id.encode() + b"@example.org>" in data:
                return data
        return None

    def test_attacker_shapes_are_blocked(self):
        table = attacker_shapes()
        # Python's email package decodes EICAR from the field named by it.
        for name, data in table:
            if name.startswith("eicar-field-name") and not name.endswith("-forwarded"):
                for policy in (email.policy.compat32, email.policy.default):
                    parsed = email.message_from_bytes(data, policy=policy)
                    self.assertIn(EICAR, [p.get_payload(decode=True) for p in parsed.walk() if not p.is_multipart()],
                                  name)
        # ... and so from encoded words, under its default policy.
        for name, data in encoded_word_shapes():
            parsed = email.message_from_bytes(data, policy=email.policy.default)
            self.assertIn(EICAR, [p.get_payload(decode=True) for p in parsed.walk() if not p.is_multipart()], name)
        # ... and from a forwarded message decoded as it stands.
        for name, _, inner in own_line_end_shapes():
            parsed = email.message_from_bytes(inner, policy=email.policy.compat32)
            self.assertIn(EICAR, [p.get_payload(decode=True) for p in parsed.walk() if not p.is_multipart()], name)
        for _, data in table:
            self.gw.send(SENDER, [BLOCKED], data)
        ids = self.scanned([name for name, _ in table])
        log = self.gw.log()
        for name, _ in table:
            with self.subTest(name):
                self.assertNotEqual(scanned_statuses(log, ids[name])["policy"], "CLEAN")
                self.assertIn("%s: BLOCKED, rcpt=<%s>" % (ids[name], BLOCKED), log)
                self.assertIsNone(self.delivered(name))

    def test_ordinary_shapes_are_delivered_with_their_header(self):
        table = ordinary_shapes()
        for _, data, _ in table:
            self.gw.send(SENDER, [BLOCKED], data)
        ids = self.scanned([name for name, _, _ in table])
        wait_for(lambda: all(self.delivered(name) for name, _, _ in table), 60)
        log = self.gw.log()
        for name, _, expected in table:
            with self.subTest(name):
                self.assertEqual(scanned_statuses(log, ids[name]), {"policy": "CLEAN"})
                data = self.delivered(name)
                self.assertIsNotNone(data)
                # The message as sent, behind the Received header alone: no
                # field added, none moved into the body.
                self.assertTrue(data.startswith(b"Received: "), data[:200])
                self.assertTrue(data.endswith(canonical(expected)), data)
                for policy in (email.policy.compat32, email.policy.default):
                    parsed = email.message_from_bytes(data, policy=policy)
                    payloads = [p.get_payload(decode=True) or b"" for p in parsed.walk() if not p.is_multipart()]
                    self.assertFalse(any(EICAR in payload for payload in payloads))
                head = data.split(CRLF + CRLF, 1)[0]
                self.assertEqual(head.count(b"\r\nFrom: "), 1, head)
                self.assertEqual(head.count(b"\r\nTo: "), 1, head)

    def test_readers_find_the_parts_the_gateway_checked(self):
        """What a reader makes of the delivered ordinary shapes: the parts are
        there, a forwarded message decodes to its own parts."""
        table = ordinary_shapes()
        for _, data, _ in table:
            self.gw.send(SENDER, [BLOCKED], data)
        self.scanned([name for name, _, _ in table])
        self.assertTrue(wait_for(lambda: all(self.delivered(name) for name, _, _ in table), 60))
        expected_parts = {"mutt-rfc2231-boundary": 2, "boundary-comment": 2, "empty-attachment": 3}
        for name, count in expected_parts.items():
            with self.subTest(name):
                parsed = email.message_from_bytes(self.delivered(name), policy=email.policy.default)
                self.assertTrue(parsed.is_multipart())
                self.assertEqual(len(parsed.get_payload()), count)
        # Python's email takes the encoded text of a forwarded message for
        # the message itself; readers that decode it find the message.
        for name, decode in (("forwarded-base64-clean", base64.b64decode),
                             ("forwarded-qp-clean", quopri.decodestring)):
            with self.subTest(name):
                part = [p for p in self.delivered(name).split(b"--BB") if b"message/rfc822" in p][0]
                inner = email.message_from_bytes(decode(part.split(CRLF + CRLF, 1)[1]), policy=email.policy.default)
                self.assertEqual(inner["Subject"], "inner")
                self.assertEqual(len(inner.get_payload()), 2)


if __name__ == "__main__":
    unittest.main()
