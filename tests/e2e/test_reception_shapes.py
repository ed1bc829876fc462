"""Shapes of real mail that reception must pass on as readers read them,
through the real daemon with the bundled bases: a header that runs straight
into the body with no empty line after it (Thunderbird writes such
messages), stray CRs in the header (every line ended CR CR LF, a CR inside
a field), a list message with more Received-SPF than Received fields, a
Bcc-only message whose DKIM signature oversigns To and a signed message
with an empty Message-ID (checked with Debian's python3-dkim); and what
DropMalformedMail=yes logs when it drops a message.
Each delivered message is compared byte for byte with what was sent."""
import base64
import email
import email.policy
import re
import unittest

from gateway_harness import Gateway, wait_for
from mail_checks import BLOCKED, EICAR, SENDER, GatewayTestCase, canonical, received_id, scanned_statuses

try:
    import dkim
    import nacl.signing
except ImportError:  # python3-dkim brings both
    dkim = None

CRLF = b"\r\n"
BOUNDARY = b"------------0TmWx1xQ9Q5yR7t2nYz3fA2b"


def thunderbird(key, attachment):
    """A Thunderbird message with one attachment whose header runs into
    "This is a multi-part message in MIME format." with no empty line."""
    head = (b"Message-ID: <" + key.encode() + b"@example.org>" + CRLF +
            b"Date: Mon, 14 Dec 2026 10:00:00 +0100" + CRLF + b"MIME-Version: 1.0" + CRLF +
            b"User-Agent: Mozilla Thunderbird" + CRLF + b"Content-Language: en-US" + CRLF +
            b"To: " + BLOCKED.encode() + CRLF + b"From: Alice <" + SENDER.encode() + b">" + CRLF +
            b"Subject: " + key.encode() + CRLF + b"Content-Type: multipart/mixed;" + CRLF +
            b" boundary=\"" + BOUNDARY + b"\"" + CRLF)
    body = (b"This is a multi-part message in MIME format." + CRLF + b"--" + BOUNDARY + CRLF +
            b"Content-Type: text/plain; charset=UTF-8; format=flowed" + CRLF +
            b"Content-Transfer-Encoding: 7bit" + CRLF + CRLF + b"See the attachment." + CRLF + CRLF +
            b"--" + BOUNDARY + CRLF + b"Content-Type: application/octet-stream; name=\"tool.com\"" + CRLF +
            b"Content-Disposition: attachment; filename=\"tool.com\"" + CRLF +
            b"Content-Transfer-Encoding: base64" + CRLF + CRLF + base64.encodebytes(attachment).replace(b"\n", CRLF) +
            b"--" + BOUNDARY + b"--" + CRLF)
    return head, body


def list_message(key):
    """A list message as it reaches a site: 12 Received fields, and a
    Received-SPF field beside 9 of them."""
    trace = b""
    for hop in range(12):
        if hop < 9:
            trace += b"Received-SPF: pass (mx%d.example.net: domain of list@example.net designates 192.0.2.%d" \
                     b" as permitted sender)" % (hop, hop) + CRLF
        trace += (b"Received: from mx%d.example.net (mx%d.example.net [192.0.2.%d])" % (hop, hop, hop) + CRLF +
                  b"\tby mx%d.example.net with ESMTP id %d; Mon, 14 Dec 2026 10:00:%02d +0000" % (hop + 1, hop, hop) +
                  CRLF)
    return (trace + b"From: list@example.net" + CRLF + b"To: members@example.net" + CRLF + b"Subject: " +
            key.encode() + CRLF + b"Message-ID: <" + key.encode() + b"@example.org>" + CRLF +
            b"Date: Mon, 14 Dec 2026 10:00:00 +0000" + CRLF + b"List-Id: <members.example.net>" + CRLF + CRLF +
            b"Digest text." + CRLF)


class ReceptionShapesTest(GatewayTestCase):

    def delivered(self, key):
        """The message with that Message-ID as the next hop got it."""
        def find():
            for envelope, data in self.gw.relay.messages():
                if b"Message-ID: <" + key.encode() + b"@example.org>" in data:
                    return data
            return None
        self.assertTrue(wait_for(find, 120), self.gw.log()[-3000:])
        return find()

    def assert_passed_on_unchanged(self, data, sent):
        """Delivered as sent behind the gateway's Received header alone (its
        three lines)."""
        self.assertTrue(data.startswith(b"Received: from "), data[:300])
        end = data.index(CRLF, data.index(CRLF + b"\tby ") + 2) + 2
        end = data.index(CRLF, end) + 2
        self.assertEqual(data[end:], canonical(sent))

    def test_a_header_with_no_empty_line_after_it_stays_the_header(self):
        clean_head, clean_body = thunderbird("tb-clean", b"MZ harmless tool")
        infected_head, infected_body = thunderbird("tb-infected", EICAR)
        self.gw.send(SENDER, [BLOCKED], clean_head + clean_body)
        self.gw.send(SENDER, [BLOCKED], infected_head + infected_body)
        # The fields stay the header, an empty line goes before the first
        # line that cannot be a field.
        data = self.delivered("tb-clean")
        self.assert_passed_on_unchanged(data, clean_head + CRLF + clean_body)
        parsed = email.message_from_bytes(data, policy=email.policy.default)
        self.assertEqual(parsed["Subject"], "tb-clean")
        self.assertEqual(parsed["From"].addresses[0].addr_spec, SENDER)
        self.assertEqual([part.get_filename() for part in parsed.iter_attachments()], ["tool.com"])
        self.assertEqual(parsed.defects, [])
        # What readers read is what was checked: the attachment of the other
        # one is EICAR, and the message is blocked.
        gw = self.gw
        envelope_id = wait_for(lambda: received_id(gw.log(), "tb-infected@example.org"), 20)
        self.assertTrue(wait_for(lambda: "policy" in scanned_statuses(gw.log(), envelope_id), 120))
        self.assertNotEqual(scanned_statuses(gw.log(), envelope_id)["policy"], "CLEAN")
        self.assertIn("%s: BLOCKED, rcpt=<%s>" % (envelope_id, BLOCKED), gw.log())
        self.assertFalse(any(b"tb-infected@" in data for envelope, data in gw.relay.messages()
                             if envelope[0] == "MAIL FROM:<%s>" % SENDER))

    def test_received_spf_fields_are_no_hops(self):
        # The sample configuration allows 20 hops: 12 Received fields pass,
        # whatever the 9 Received-SPF fields beside them.
        sent = list_message("list-hops")
        self.gw.send(SENDER, [BLOCKED], sent)
        self.assert_passed_on_unchanged(self.delivered("list-hops"), sent)

    def test_stray_crs_in_the_header_keep_it_whole(self):
        """Every line ended CR CR LF (a conversion of line ends that met CR
        LF), and a CR inside a Subject: the header stays whole, the
        multipart a multipart with its attachment, no field is added, and
        the message arrives as sent but for those CRs."""
        gw = self.gw
        head, body = thunderbird("php-crcrlf", b"MZ harmless tool")
        doubled = (head + CRLF + body).replace(CRLF, b"\r" + CRLF)
        infected_head, infected_body = thunderbird("php-crcrlf-infected", EICAR)
        infected = (infected_head + CRLF + infected_body).replace(CRLF, b"\r" + CRLF)
        stray_head, stray_body = thunderbird("stray-cr", b"MZ harmless tool")
        stray = stray_head.replace(b"Subject: stray-cr", b"Subject: quarterly\rreport stray-cr") + CRLF + stray_body
        for data in (doubled, infected, stray):
            gw.send(SENDER, [BLOCKED], data)
        cases = [("php-crcrlf", doubled.replace(b"\r" + CRLF, CRLF), "php-crcrlf"),
                 ("stray-cr", stray.replace(b"quarterly\rreport", b"quarterly report"), "quarterly report stray-cr")]
        for key, expected, subject in cases:
            with self.subTest(key):
                data = self.delivered(key)
                self.assert_passed_on_unchanged(data, expected)
                parsed = email.message_from_bytes(data, policy=email.policy.default)
                self.assertEqual(parsed["Subject"], subject)
                self.assertTrue(parsed.is_multipart())
                self.assertEqual([part.get_filename() for part in parsed.iter_attachments()], ["tool.com"])
                self.assertEqual(parsed.defects, [])
                envelope_id = received_id(gw.log(), key + "@example.org")
                self.assertNotIn("%s: RECEIVED, Fix envelope fields" % envelope_id, gw.log())
        # The check read the attachment as readers read it: EICAR, blocked.
        envelope_id = wait_for(lambda: received_id(gw.log(), "php-crcrlf-infected@example.org"), 20)
        self.assertTrue(wait_for(lambda: "policy" in scanned_statuses(gw.log(), envelope_id), 120))
        self.assertEqual(scanned_statuses(gw.log(), envelope_id)["policy"], "DETECTED")
        self.assertIn("%s: BLOCKED, rcpt=<%s>" % (envelope_id, BLOCKED), gw.log())

    @unittest.skipIf(dkim is None, "python3-dkim is not installed")
    def test_a_signature_that_oversigns_to_still_verifies(self):
        key = nacl.signing.SigningKey.generate()
        record = b"v=DKIM1; k=ed25519; p=" + base64.b64encode(bytes(key.verify_key))

        def dns(name, timeout=5):
            return record if name == b"sel._domainkey.example.org." else None

        # A Bcc-only message: no To field, and the signer signs its absence.
        message = (b"From: " + SENDER.encode() + CRLF + b"Subject: bcc only" + CRLF +
                   b"Date: Mon, 14 Dec 2026 10:00:00 +0000" + CRLF + b"Message-ID: <dkim-bcc@example.org>" + CRLF +
                   CRLF + b"To everyone on the Bcc list." + CRLF)
        signed = dkim.sign(message, b"sel", b"example.org", base64.b64encode(bytes(key)),
                           include_headers=[b"from", b"to", b"subject", b"date", b"message-id"],
                           signature_algorithm=b"ed25519-sha256")
        signed = canonical(signed) + message
        self.assertTrue(dkim.verify(signed, dnsfunc=dns))
        # Without Message-ID, Date and To, a signed message gets no field
        # but Received all the same.
        bare = (b"From: " + SENDER.encode() + CRLF + b"Subject: bcc only, bare" + CRLF + CRLF + b"Hello." + CRLF)
        bare = canonical(dkim.sign(bare, b"sel", b"example.org", base64.b64encode(bytes(key)),
                                   include_headers=[b"from", b"to", b"subject", b"date", b"message-id"],
                                   signature_algorithm=b"ed25519-sha256")) + bare
        # An empty Message-ID, signed: it stays as it came.
        empty_id = (b"From: " + SENDER.encode() + CRLF + b"To: bob@example.com" + CRLF + b"Subject: empty id" + CRLF +
                    b"Date: Mon, 14 Dec 2026 10:00:00 +0000" + CRLF + b"Message-ID:" + CRLF + CRLF + b"Hello." + CRLF)
        empty_id = canonical(dkim.sign(empty_id, b"sel", b"example.org", base64.b64encode(bytes(key)),
                                       include_headers=[b"from", b"to", b"subject", b"date", b"message-id"],
                                       signature_algorithm=b"ed25519-sha256")) + empty_id
        self.assertTrue(dkim.verify(empty_id, dnsfunc=dns))
        self.gw.send(SENDER, ["bcc1@example.com", "bcc2@example.com"], signed)
        self.gw.send(SENDER, ["bcc3@example.com"], bare)
        self.gw.send(SENDER, ["empty-id@example.com"], empty_id)
        data = self.delivered("dkim-bcc")
        self.assert_passed_on_unchanged(data, signed)
        self.assertTrue(dkim.verify(data, dnsfunc=dns))
        # The three messages may arrive in any order: wait for all of them.
        self.assertTrue(self.gw.relay.wait_count(3, 60))
        other = [data for envelope, data in self.gw.relay.messages() if "RCPT TO:<bcc3@example.com>" in envelope]
        self.assertEqual(len(other), 1)
        self.assert_passed_on_unchanged(other[0], bare)
        self.assertTrue(dkim.verify(other[0], dnsfunc=dns))
        kept = [data for envelope, data in self.gw.relay.messages() if "RCPT TO:<empty-id@example.com>" in envelope]
        self.assertEqual(len(kept), 1)
        self.assert_passed_on_unchanged(kept[0], empty_id)
        self.assertTrue(dkim.verify(kept[0], dnsfunc=dns))


class DropMalformedMailTest(unittest.TestCase):
    """DropMalformedMail=yes: a message without Message-ID, Date or From is
    answered 250 and dropped; the log names it and says why."""

    def setUp(self):
        self.gw = Gateway({"DropMalformedMail": "yes", "LogLevel": "4"})
        self.addCleanup(self.gw.close)
        self.gw.start()

    def test_the_drop_names_the_message_and_why(self):
        no_date = (b"From: " + SENDER.encode() + CRLF + b"To: bob@example.com" + CRLF + b"Subject: no date" + CRLF +
                   b"Message-ID: <no-date@example.org>" + CRLF + CRLF + b"Hello." + CRLF)
        self.assertEqual(self.gw.send(SENDER, ["bob@example.com", "carol@example.com"], no_date), {})
        logged = (r"\w+: RECEIVED, Drop malformed envelope, client \S+\[127\.0\.0\.1\], from=<%s>, "
                  r"to=<bob@example\.com>,<carol@example\.com>, message-id=<no-date@example\.org>: "
                  r"missing header fields: Date \(DropMalformedMail=yes\)\." % re.escape(SENDER))
        self.assertTrue(wait_for(lambda: re.search(logged, self.gw.log()), 20), self.gw.log()[-2000:])
        self.assertEqual(self.gw.relay.messages(), [])
        self.assertEqual(self.gw.queue_files(), [])


if __name__ == "__main__":
    unittest.main()
