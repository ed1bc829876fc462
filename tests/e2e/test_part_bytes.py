"""The engine checks a part's bytes as the delivered message carries them:
the real daemon with the bundled bases, sent a TAR holding the EICAR test
file whose header has a blank before a CR LF, in an 8bit, a binary, a
quoted-printable and an untyped part. Each is blocked for the policy's
recipient, and from what the next hop gets for the others Python's tarfile,
GNU tar and bsdtar extract no EICAR (while all three extract it from the
message as it was sent)."""
import io
import os
import subprocess
import tarfile
import tempfile
import unittest

import other_readers
from gateway_harness import wait_for
from mail_checks import (BLOCKED, EICAR, KEEP, SENDER, GatewayTestCase, canonical, copies_by_recipient,
                         decoded_leaves, received_id, scanned_statuses)

CRLF = b"\r\n"


def octal(value, width):
    return b"%0*o " % (width - 1, value)


def spaced_tar(data):
    """A one-member TAR without a NUL byte (SMTP carries none in 8bit and
    binary mail): fields padded with blanks, the link name "x", a blank and
    CR LF. Readers take the header as it stands; with that blank dropped,
    its checksum fails."""
    name = b"eicar" + b"x" * 91 + b".com"
    header = (name + octal(0o644, 8) + octal(0, 8) + octal(0, 8) + octal(len(data), 12) +
              octal(0o14000000000, 12) + b" " * 8 + b"0" + b"x \r\n".ljust(100, b" ")).ljust(512, b" ")
    header = header[:148] + b"%07o " % sum(header) + header[156:]
    return header + (data + b" " * 40 + CRLF).ljust(512, b" ")


def quoted_printable(data):
    """data in quoted-printable that keeps its CR LF pairs as hard line
    breaks, with the blanks before them written as they stand (which
    Python's email package keeps), soft breaks elsewhere."""
    lines = []
    for segment in data.split(CRLF):
        line = b""
        for byte in segment:
            if len(line) >= 70:
                lines.append(line + b"=")
                line = b""
            line += bytes([byte]) if 32 <= byte <= 126 and byte != ord("=") else b"=%02X" % byte
        lines.append(line)
    return CRLF.join(lines)


TAR = spaced_tar(EICAR)


def message(subject, encoding):
    """A text part and the TAR, under the encoding (None: no such field)."""
    field = b"" if encoding is None else b"Content-Transfer-Encoding: " + encoding.encode() + CRLF
    body = quoted_printable(TAR) if encoding == "quoted-printable" else TAR
    return (b"From: " + SENDER.encode() + CRLF + b"To: someone@example.com" + CRLF + b"Subject: " + subject.encode() +
            CRLF + b"Message-ID: <" + subject.encode() + b"@example.org>" + CRLF +
            b"Date: Mon, 14 Dec 2026 10:00:00 +0000" + CRLF + b"MIME-Version: 1.0" + CRLF +
            b"Content-Type: multipart/mixed; boundary=\"TT\"" + CRLF + CRLF + b"--TT" + CRLF +
            b"Content-Type: text/plain" + CRLF + CRLF + b"hello" + CRLF + b"--TT" + CRLF +
            b"Content-Type: application/x-tar; name=\"files.tar\"" + CRLF + field + CRLF + body + CRLF + b"--TT--" +
            CRLF)


def extracted(reader, archive):
    """The member files a TAR reader extracts from the bytes; [] when it
    takes them for no archive."""
    if reader == "tarfile":
        try:
            with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
                return [tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()]
        except tarfile.TarError:
            return []
    with tempfile.NamedTemporaryFile(suffix=".tar") as f:
        f.write(archive)
        f.flush()
        done = subprocess.run([reader, "-xOf", f.name], capture_output=True, timeout=60)
        return [done.stdout] if done.returncode == 0 else []


def eicar_extracted(data, reader):
    """True when the reader extracts EICAR from a leaf of the message."""
    return any(EICAR in f for _, files in decoded_leaves(data) for payload in files
               for f in extracted(reader, payload))


READERS = ("tarfile", "tar", "bsdtar")


class PartBytesTest(GatewayTestCase):

    def test_tar_with_a_blank_before_a_line_end_is_found_in_every_identity_encoding(self):
        gw = self.gw
        cases = [("tar-" + (encoding or "untyped"), message("tar-" + (encoding or "untyped"), encoding))
                 for encoding in ("8bit", "binary", "quoted-printable", None)]
        for name, data in cases:
            for reader in READERS:
                self.assertTrue(eicar_extracted(canonical(data), reader), (name, reader))
            gw.send(SENDER, [BLOCKED, KEEP], data)
        ids = {name: wait_for(lambda: received_id(gw.log(), name + "@example.org"), 20) for name, _ in cases}
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 120), gw.queue_files())
        self.assertTrue(wait_for(lambda: all("policy" in scanned_statuses(gw.log(), i) for i in ids.values()), 30))
        log = gw.log()
        got_eicar = other_readers.eicar_readers_by_copy(gw.relay, [name for name, _ in cases])
        for name, _ in cases:
            with self.subTest(name):
                self.assertEqual(scanned_statuses(log, ids[name])["policy"], "DETECTED")
                self.assertIn("%s: BLOCKED, rcpt=<%s>" % (ids[name], BLOCKED), log)
                copies = copies_by_recipient(gw.relay, name)
                self.assertEqual(sorted(copies), [KEEP])
                for reader in READERS:
                    self.assertFalse(eicar_extracted(copies[KEEP], reader), reader)
                self.assertEqual(got_eicar[name, KEEP], set())
                self.assertIn(b"hello", copies[KEEP])


if __name__ == "__main__":
    unittest.main()
