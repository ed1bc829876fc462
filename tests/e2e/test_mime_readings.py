"""MIME parts as maildrop's reformime, ripmime, mblaze's mshow and mpack's
munpack read them, through the real daemon with the bundled bases: a part
header cut by a line that is no field (the readers read the header on to
its empty line), delimiter lines that match their boundary only without
letter case, quoted-printable that those readers decode otherwise than
Python's email package, uuencoded data that starts at "BEGIN", and part
names that Windows saves without their last dots and blanks. For each case
the message as sent gives EICAR to one of the readers (or is named so that
a filter must take it); what the next hop gets for the recipients of the
groups that deliver gives no EICAR to any of them nor to the readers of
other_readers, and the policy's recipient gets nothing. Ordinary mail of
the same kinds is delivered unchanged."""
import binascii
import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import other_readers
from gateway_harness import wait_for
from mail_checks import (BLOCKED, EICAR, KEEP, SENDER, GatewayTestCase, canonical, copies_by_recipient,
                         eicar_inside, received_id, scanned_statuses)
from test_module_readers import b64, message

CRLF = b"\r\n"
READERS = ("reformime", "ripmime", "mshow", "munpack")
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


def uuencoded(begin):
    data = begin + CRLF
    for start in range(0, len(EICAR), 45):
        data += binascii.b2a_uu(EICAR[start:start + 45], backtick=True).replace(b"\n", CRLF)
    return data + b"`" + CRLF + b"end" + CRLF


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
    return [(subject, message(subject, body)) for subject, body in table]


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
    for reader in READERS:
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
                self.assertIn(statuses[subject]["policy"], ("DETECTED", "ERROR"), statuses[subject])
                copies = copies_by_recipient(self.gw.relay, subject)
                self.assertNotIn(BLOCKED, copies)
                for recipient, copy in copies.items():
                    self.assertEqual(readers_getting_eicar(copy), [], recipient)
                    self.assertEqual(got_eicar[subject, recipient], set(), recipient)
                    self.assertFalse(eicar_inside(copy), recipient)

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
