"""MIME parts as maildrop's reformime, ripmime, mblaze's mshow, mpack's
munpack and MIME-tools (Perl's MIME::Parser, asked to extract uuencode)
read them, through the real daemon with the bundled bases: a part header
cut by a line that is no field (the readers read the header on to its empty
line), delimiter lines that match their boundary only without letter case,
quoted-printable that those readers decode otherwise than Python's email
package, uuencoded data that starts at "BEGIN" or "beginning", each reader's
idea of the encoding field, BinHex, parts written out in a text inside
messages forwarded under base64, "multipart" without a subtype, and part
names that Windows saves without their last dots and blanks. For each case
the message as sent gives EICAR to one of the readers (or is named so that
a filter must take it); what the next hop gets for the recipients of the
groups that deliver gives no EICAR to any of them nor to the readers of
other_readers, and the policy's recipient gets nothing. Ordinary mail of
the same kinds, and clean mail that only other readers' readings once
blocked (an mbox attached as a text, a text quoting the first lines of an
attachment, a CR inside a part's header line, a part header cut by its own
parameter), is delivered."""
import binascii
import glob
import io
import os
import re
import shutil
import signal
import struct
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

import other_readers
from gateway_harness import wait_for
from mail_checks import (BLOCKED, EICAR, KEEP, SENDER, GatewayTestCase, canonical, copies_by_recipient,
                         eicar_inside, received_id, scanned_statuses)
from test_module_readers import b64, message

CRLF = b"\r\n"
READERS = ("reformime", "ripmime", "mshow", "munpack")
# MIME-tools, where Perl has it: every part it saves, uuencode and BinHex
# found in texts included.
MIME_TOOLS = """use MIME::Parser; my $p = MIME::Parser->new; $p->output_dir($ARGV[1]);
$p->extract_uuencode(1); $p->extract_nested_messages(1); eval { $p->parse_open($ARGV[0]) };"""
HAS_MIME_TOOLS = subprocess.run(["perl", "-MMIME::Parser", "-e", "1"], capture_output=True).returncode == 0
ALL_READERS = READERS + (("mime-tools",) if HAS_MIME_TOOLS else ())
ENCODED_FIELD = "Content-Transfer-Encoding: "
FILTERED_TO = "scr@example.com"
SCR_GROUP = """
[vestra.group:scr]
Recipients=scr@*
BlockMessage=none
IncludeByName=*.scr
ActionFiltered=remove
"""


def multipart(parts, boundary=b"OUT", delimiters=None):
    """A multipart/mixed body of a text part and the parts given (each with
    its header and body); delimiters: the delimiter line before each of
    them, when not "--" and the boundary."""
    lines = delimiters or [b"--" + boundary] * len(parts)
    body = b"--" + boundary + CRLF + b"Content-Type: text/plain" + CRLF + CRLF + b"See the attachment." + CRLF
    for line, part in zip(lines, parts):
        body += line + CRLF + part + CRLF
    return (b"Content-Type: multipart/mixed; boundary=\"" + boundary + b"\"" + CRLF + CRLF + body + b"--" + boundary +
            b"--" + CRLF)


def attached(inner):
    return b"Content-Type: message/rfc822" + CRLF + CRLF + inner


def forwarded_base64(inner):
    return b"Content-Type: message/rfc822" + CRLF + b"Content-Transfer-Encoding: base64" + CRLF + CRLF + b64(inner)


def inner_message(part):
    return b"Subject: inner" + CRLF + b"MIME-Version: 1.0" + CRLF + multipart([part], boundary=b"IN")


OCTET = b"Content-Type: application/octet-stream; name=\"e.com\"" + CRLF
BASE64 = b"Content-Transfer-Encoding: base64" + CRLF
QP = OCTET + b"Content-Transfer-Encoding: quoted-printable" + CRLF + CRLF
# EICAR cut before its "R": no hex digit stands behind the cut.
HALF, REST = EICAR[:32], EICAR[32:]


def uu_lines(data=EICAR):
    return b"".join(binascii.b2a_uu(data[start:start + 45], backtick=True) for start in range(0, len(data), 45)).replace(
        b"\n", CRLF)


def uuencoded(begin):
    return begin + CRLF + uu_lines() + b"`" + CRLF + b"end" + CRLF


def binhex(name, data):
    """BinHex 4.0 of a file (CRCs left zero), behind its comment line."""
    stream = (bytes([len(name)]) + name + b"\0TEXTttxt\0\0" + struct.pack(">II", len(data), 0) + b"\0\0" + data +
              b"\0\0\0\0").replace(b"\x90", b"\x90\0")
    alphabet = b"!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr"
    bits, count, out = 0, 0, bytearray()
    for byte in stream:
        bits, count = bits << 8 | byte, count + 8
        while count >= 6:
            count -= 6
            out.append(alphabet[bits >> count & 63])
    if count:
        out.append(alphabet[bits << (6 - count) & 63])
    lines = [bytes(out[i:i + 64]) for i in range(0, len(out), 64)]
    return b"(This file must be converted with BinHex 4.0)" + CRLF + b":" + CRLF.join(lines) + b":" + CRLF


def encoded(field, body):
    return OCTET + ENCODED_FIELD.encode() + field + CRLF + CRLF + body


def text(body):
    return b"Content-Type: text/plain" + CRLF + CRLF + body


def cases():
    """(subject, body with its header, reader that gets EICAR from the
    message as sent)."""
    header_cut = [
        ("cut-by-text", OCTET + b"xx" + CRLF + BASE64 + CRLF + b64(EICAR), "mshow"),
        ("cut-by-dashes", OCTET + b"-----" + CRLF + BASE64 + CRLF + b64(EICAR), "mshow"),
        ("cut-by-markup", OCTET + b"<html>" + CRLF + BASE64 + CRLF + b64(EICAR), "mshow"),
        ("cut-no-field-behind", OCTET + BASE64 + b"xx" + CRLF + CRLF + b64(EICAR), "mshow"),
    ]
    table = [(subject, multipart([part]), reader) for subject, part, reader in header_cut]
    table += [
        ("cut-past-delimiter", multipart([OCTET + b"xx" + CRLF + BASE64 + b"--OUT" + CRLF + b"Content-Type: text/plain" +
                                          CRLF + CRLF + b64(EICAR)]), "ripmime"),
        ("cut-at-delimiter", multipart([OCTET + BASE64 + b"--OUT" + CRLF + CRLF + b64(EICAR)]), "ripmime"),
        ("cut-in-attached", multipart([attached(inner_message(header_cut[0][1]))]), "mshow"),
        ("cut-in-forwarded-base64", multipart([forwarded_base64(inner_message(header_cut[0][1]))]), "mshow"),
        ("case-every-delimiter", multipart([OCTET + BASE64 + CRLF + b64(EICAR)], boundary=b"BND").replace(
            b"--BND", b"--bnd"), "reformime"),
        ("case-one-delimiter", multipart([OCTET + BASE64 + CRLF + b64(EICAR)], boundary=b"BND",
                                         delimiters=[b"--Bnd"]), "reformime"),
        ("case-inner-delimiter", multipart([attached(inner_message(OCTET + BASE64 + CRLF + b64(EICAR)).replace(
            b"--IN" + CRLF + OCTET, b"--in" + CRLF + OCTET))]), "ripmime"),
        ("qp-equals-ff", multipart([QP + HALF + b"=\f" + CRLF + REST]), "reformime"),
        ("qp-equals-equals", multipart([QP + HALF + b"==" + CRLF + REST]), "reformime"),
        ("qp-one-hex-digit", multipart([QP + HALF + b"=4" + REST]), "reformime"),
        ("qp-decoded-cr", multipart([QP + HALF + b"=0D" + REST]), "munpack"),
        ("uu-begin-upper", multipart([b"Content-Type: text/plain" + CRLF + CRLF + b"hello" + CRLF +
                                      uuencoded(b"BEGIN 644 e.com")]), "ripmime"),
        ("uu-begin-mixed", multipart([b"Content-Type: text/plain" + CRLF + CRLF + uuencoded(b"Begin 644 e.com")]),
         "ripmime"),
        ("uu-x-uuencode", multipart([OCTET + b"Content-Transfer-Encoding: x-uuencode" + CRLF + CRLF + b"hello" + CRLF +
                                     b"`" + CRLF + uuencoded(b"BEGIN 644 e.com")]), "ripmime"),
        ("uu-in-attached", multipart([attached(inner_message(b"Content-Type: text/plain" + CRLF + CRLF +
                                                             uuencoded(b"BEGIN 644 e.com")))]), "ripmime"),
        # Each reader's idea of the encoding field.
        ("field-7bit-base64", multipart([encoded(b"7bit base64", b64(EICAR))]), "ripmime"),
        ("field-7bit-comma-base64", multipart([encoded(b"7bit, base64", b64(EICAR))]), "ripmime"),
        ("field-x-base64", multipart([encoded(b"x-base64", b64(EICAR))]), "ripmime"),
        ("field-nobase64", multipart([encoded(b"nobase64", b64(EICAR))]), "ripmime"),
        ("field-7bit-folded-base64", multipart([encoded(b"7bit" + CRLF + b" base64", b64(EICAR))]), "ripmime"),
        ("field-base-folded-64", multipart([encoded(b"base" + CRLF + b" 64", b64(EICAR))]), "reformime"),
        ("field-quoted-folded-printable", multipart([encoded(b"quoted-" + CRLF + b" printable",
                                                             HALF + b"=" + CRLF + REST + CRLF)]), "reformime"),
        # Parts written out in a text, "multipart" without a subtype, in
        # messages forwarded under base64.
        ("written-out-forwarded-twice", multipart([forwarded_base64(b"Subject: mid" + CRLF + forwarded_base64(
            b"Subject: inner" + CRLF + text(b"quoted:" + CRLF + OCTET + BASE64 + CRLF + b64(EICAR))))]), "munpack"),
        ("multipart-no-subtype-forwarded", multipart([forwarded_base64(
            b"Subject: inner" + CRLF + b"Content-Type: multipart; boundary=in" + CRLF + CRLF + b"--in" + CRLF + OCTET +
            BASE64 + CRLF + b64(EICAR) + b"--in--" + CRLF)]), "ripmime"),
        ("multipart-spaced-forwarded", multipart([forwarded_base64(
            b"Subject: inner" + CRLF + b"Content-Type: multipart / mixed; boundary=in" + CRLF + CRLF + b"--in" + CRLF +
            OCTET + BASE64 + CRLF + b64(EICAR) + b"--in--" + CRLF)]), "ripmime"),
    ]
    if HAS_MIME_TOOLS:
        # What MIME-tools decodes and the others show as it stands.
        table += [
            ("binhex", multipart([encoded(b"binhex", binhex(b"e.com", EICAR))]), "mime-tools"),
            ("binhex-mac-binhex40", multipart([encoded(b"mac-binhex40", binhex(b"e.com", EICAR))]), "mime-tools"),
            ("binhex-forwarded", multipart([forwarded_base64(inner_message(encoded(b"binhex40", binhex(
                b"e.com", EICAR))))]), "mime-tools"),
            ("uu-junk-line", multipart([encoded(b"x-uuencode", b"begin 644 e.com" + CRLF + b"JUNK" + CRLF + uu_lines() +
                                                b"`" + CRLF + b"end" + CRLF)]), "mime-tools"),
            ("uu-beginning-in-text", multipart([text(b"beginning" + CRLF + uu_lines() + b"end" + CRLF +
                                                     uuencoded(b"begin 644 x.txt").replace(uu_lines(), b""))]),
             "mime-tools"),
            ("binhex-in-text", multipart([text(b"hello" + CRLF + binhex(b"e.com", EICAR))]), "mime-tools"),
        ]
    # What SMTP cannot carry as it stands (a NUL, a CR alone) stands in a
    # message forwarded under base64.
    for subject, odd in (("qp-equals-nul", b"=\0junk" + CRLF), ("qp-equals-cr", b"=\r"), ("qp-blank-cr", b"= \r"),
                         ("qp-tab-cr", b"=\t\r")):
        table.append((subject, multipart([forwarded_base64(inner_message(QP + HALF + odd + REST))]),
                      "reformime" if subject == "qp-equals-nul" else "ripmime"))
    return [(subject, message(subject, body), reader) for subject, body, reader in table]


def ordinary():
    """Messages of the same kinds as real clients write them."""
    table = [
        ("html-below-header", multipart([b"Content-Type: text/html" + CRLF + b"<html>" + CRLF + b"<p>First.</p>" +
                                         CRLF + CRLF + b"<p>Second.</p>" + CRLF + b"</html>"])),
        ("sloppy-qp", multipart([b"Content-Type: text/plain; charset=utf-8" + CRLF +
                                 b"Content-Transfer-Encoding: quoted-printable" + CRLF + CRLF +
                                 b"See https://example.org/?a=b&c=d and caf=c3=a9 =" + CRLF + b"soft = " + CRLF +
                                 b"break"])),
        ("begin-in-text", multipart([b"Content-Type: text/plain" + CRLF + CRLF + b"Begin at nine." + CRLF +
                                     b"BEGIN 2027 plans" + CRLF + b"End." + CRLF])),
    ]
    # An mbox of 33 messages attached by a mail client as a text: 65 blocks
    # behind "Content-Transfer-Encoding: base64" and an empty line.
    mbox = b""
    for n in range(65):
        mbox += (b"From a@example.org Mon Dec 14 10:00:00 2026" + CRLF + b"Subject: %d" % n + CRLF +
                 b"Content-Type: text/plain" + CRLF + ENCODED_FIELD.encode() + b"base64" + CRLF + CRLF +
                 b64(b"Message %d of the archive.\n" % n) + CRLF)
    table.append(("mbox-as-text", multipart([b"Content-Type: text/plain; name=\"archive.mbox\"" + CRLF + CRLF + mbox])))
    # A list post quoting a message: the part header and the first lines of
    # an attachment, which decode to a cut file.
    for name, data in (("docx", zipped("word/document.xml")), ("zip", zipped("report.txt")), ("tgz", tar_gz())):
        lines = b64(data).split(CRLF)
        for count in (1, 2, 3):
            quoted = (b"----- Original message -----" + CRLF + b"Content-Type: application/octet-stream; name=\"a." +
                      name.encode() + b"\"" + CRLF + ENCODED_FIELD.encode() + b"base64" + CRLF + CRLF +
                      CRLF.join(lines[:count]) + CRLF + b"[...]" + CRLF)
            table.append(("quoted-%s-%d" % (name, count), multipart([text(quoted)])))
    # A part header cut by its own parameter (enmime's bad-header-wrap).
    table.append(("cut-by-parameter", multipart([
        b"Content-Transfer-Encoding: base64" + CRLF + b"Content-Type: application/x-zip-compressed; x-unix-mode=0600;" +
        CRLF + b"name=\"7DDA4_foo_9E5D72.zip\"" + CRLF + b"Content-Disposition: attachment; filename=\"a.zip\"" + CRLF +
        CRLF + b"PGh0bWw+Cg==" + CRLF])))
    return [(subject, message(subject, body)) for subject, body in table]


def zipped(name):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(name, "<w:document>" + "Quarterly report. " * 400 + "</w:document>")
    return out.getvalue()


def tar_gz():
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as t:
        data = b"Quarterly report. " * 400
        info = tarfile.TarInfo("report.txt")
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=60, check=False, **kwargs)


def files_in(folder):
    out = []
    for path in glob.glob(os.path.join(folder, "**"), recursive=True):
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out.append(f.read())
    return out


def extracted(reader, data):
    """Every object the reader gets out of the message: what it saves, or
    each section (part) it decodes."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "m.eml")
        out_dir = os.path.join(work, "out")
        os.mkdir(out_dir)
        with open(path, "wb") as f:
            # munpack reads a message as a mail store keeps it.
            f.write(data.replace(CRLF, b"\n") if reader == "munpack" else data)
        if reader == "reformime":
            sections = [line[len(b"section: "):].decode() for line in run(["reformime", "-i"], input=data).stdout.split(b"\n")
                        if line.startswith(b"section: ")]
            return [run(["reformime", "-s", s, "-e"], input=data).stdout for s in sections]
        if reader == "mime-tools":
            run(["perl", "-e", MIME_TOOLS, path, out_dir])
            return files_in(out_dir)
        if reader == "ripmime":
            run(["ripmime", "-i", path, "-d", out_dir])
            return files_in(out_dir)
        if reader == "munpack":
            run(["munpack", "-q", "-C", out_dir, path])
            return files_in(out_dir)
        run(["mshow", "-x", path], cwd=out_dir)
        parts = [line.split(b":")[0].strip().decode() for line in run(["mshow", "-t", path]).stdout.split(b"\n")
                 if b":" in line and line.split(b":")[0].strip().replace(b".", b"").isdigit()]
        return files_in(out_dir) + [run(["mshow", "-O", path, p]).stdout for p in parts]


def readers_getting_eicar(data, depth=0):
    """The readers that get an object starting with EICAR out of the
    message, or out of a message one of them extracts from it."""
    found = set()
    for reader in ALL_READERS:
        for obj in extracted(reader, data):
            if obj.startswith(EICAR):
                found.add(reader)
            elif depth < 2 and re.match(rb"[!-9;-~]+:", obj):
                found.update(readers_getting_eicar(obj, depth + 1))
    return sorted(found)


@unittest.skipUnless(all(shutil.which(reader) for reader in READERS), "reformime, ripmime, mshow or munpack missing")
class MimeReadingsTest(GatewayTestCase):

    def setUp(self):
        super().setUp()
        with open(self.gw.config, "a") as f:
            f.write(SCR_GROUP)
        self.gw.process.send_signal(signal.SIGHUP)
        self.assertTrue(self.gw.wait_log("Changing settings completed."), self.gw.log()[-2000:])

    def send_all(self, table, recipients, group="policy"):
        """Sends each (subject, message) to the recipients; returns
        {subject: {group: status}} once the group has scanned each."""
        gw = self.gw
        for subject, data in table:
            gw.send(SENDER, recipients, data)
        ids = {subject: wait_for(lambda: received_id(gw.log(), subject + "@example.org"), 30) for subject, _ in table}
        self.assertTrue(all(ids.values()), ids)
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 180), gw.queue_files())
        self.assertTrue(wait_for(lambda: all(group in scanned_statuses(gw.log(), i) for i in ids.values()), 30))
        log = gw.log()
        return {subject: scanned_statuses(log, ids[subject]) for subject, _ in table}

    def test_what_the_readers_decode_is_checked(self):
        table = cases()
        for subject, data, reader in table:
            self.assertIn(reader, readers_getting_eicar(canonical(data)), subject)
        statuses = self.send_all([(subject, data) for subject, data, _ in table], [BLOCKED, KEEP])
        got_eicar = other_readers.eicar_readers_by_copy(self.gw.relay, [subject for subject, _, _ in table])
        for subject, _, _ in table:
            with self.subTest(subject):
                # What no reading can be made of is an error; every other
                # shape is read as the reader reads it, and found.
                expected = ("DETECTED", "ERROR") if re.match(r"qp-(equals|blank|tab)-", subject) else ("DETECTED",)
                self.assertIn(statuses[subject]["policy"], expected, statuses[subject])
                copies = copies_by_recipient(self.gw.relay, subject)
                self.assertNotIn(BLOCKED, copies)
                for recipient, copy in copies.items():
                    self.assertEqual(readers_getting_eicar(copy), [], recipient)
                    self.assertEqual(got_eicar[subject, recipient], set(), recipient)
                    self.assertFalse(eicar_inside(copy), recipient)

    def test_a_message_behind_the_start_of_an_attached_file_is_checked(self):
        """A message behind a program's stub, junk, a blank line, "%PDF" or
        "<html>", attached as a file: the readers, handed the file, take it
        apart; the check does too."""
        inner = message("inside", multipart([OCTET + BASE64 + CRLF + b64(EICAR)]))
        stubs = {"exe": b"MZ\x90\x00\x03\x00\x00\x00This program cannot be run in DOS mode.\r\r\n$", "junk": b"xx",
                 "blank": b"", "pdf": b"%PDF-1.4", "html": b"<html>"}
        table = []
        for name, stub in stubs.items():
            data = stub + CRLF + inner
            self.assertTrue(readers_getting_eicar(data), name)
            part = (b"Content-Type: application/octet-stream; name=\"a." + name.encode() + b"\"" + CRLF + BASE64 + CRLF +
                    b64(data))
            table.append(("behind-" + name, message("behind-" + name, multipart([part])), b64(data)))
        statuses = self.send_all([(subject, data) for subject, data, _ in table], [BLOCKED, KEEP])
        for subject, _, attachment in table:
            with self.subTest(subject):
                self.assertEqual(statuses[subject]["policy"], "DETECTED", statuses[subject])
                copies = copies_by_recipient(self.gw.relay, subject)
                self.assertNotIn(BLOCKED, copies)
                for copy in copies.values():
                    self.assertNotIn(attachment[:72], copy)

    def test_names_windows_saves_otherwise_are_filtered(self):
        table = []
        for subject, name in (("name-dot", b"e.scr."), ("name-blank", b"e.scr "), ("name-dots-blanks", b"e.scr. .")):
            part = (b"Content-Type: application/octet-stream; name=\"" + name + b"\"" + CRLF +
                    b"Content-Disposition: attachment; filename=\"" + name + b"\"" + CRLF + BASE64 + CRLF +
                    b64(b"MZ screensaver"))
            table.append((subject, message(subject, multipart([part]))))
        statuses = self.send_all(table, [FILTERED_TO], "scr")
        for subject, _ in table:
            with self.subTest(subject):
                self.assertEqual(statuses[subject].get("scr"), "FILTERED", statuses[subject])
                copy = copies_by_recipient(self.gw.relay, subject)[FILTERED_TO]
                self.assertNotIn(b"e.scr", copy)
                self.assertIn(b"See the attachment.", copy)

    def test_clean_mail_with_odd_part_headers_is_delivered(self):
        """A CR inside a part's header line is a blank, as in the message's
        header; enmime's bad-header-wrap, where a reader might be."""
        pdf = b"%PDF-1.4" + CRLF + b"%%EOF" + CRLF
        table = [("cr-in-part-header", message("cr-in-part-header", multipart([
            b"Content-Type: application/pdf;\rname=\"a.pdf\"" + CRLF + BASE64 + CRLF + b64(pdf)])))]
        enmime = "/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata/low-quality/bad-header-wrap.raw"
        if os.path.exists(enmime):
            with open(enmime, "rb") as f:
                table.append(("bad-header-wrap", f.read().replace(b"Subject: Attachment", b"Subject: bad-header-wrap")))
        gw = self.gw
        for subject, data in table:
            gw.send(SENDER, [BLOCKED], data)
        self.assertTrue(wait_for(lambda: len(gw.relay.messages()) >= len(table), 120), gw.log()[-3000:])
        log = gw.log()
        self.assertNotIn('status="ERROR"', log)
        delivered = {subject: [d for _, d in gw.relay.messages() if subject.encode() in d] for subject, _ in table}
        self.assertIn(b'Content-Type: application/pdf; name="a.pdf"' + CRLF, delivered["cr-in-part-header"][0])

    def test_ordinary_mail_of_these_kinds_is_delivered_unchanged(self):
        table = ordinary()
        statuses = self.send_all(table, [BLOCKED])
        for subject, data in table:
            with self.subTest(subject):
                self.assertEqual(statuses[subject]["policy"], "CLEAN", statuses[subject])
                copy = copies_by_recipient(self.gw.relay, subject)[BLOCKED]
                self.assertTrue(copy.endswith(canonical(data)), copy[-400:])


if __name__ == "__main__":
    unittest.main()
