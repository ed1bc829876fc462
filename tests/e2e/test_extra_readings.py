"""EICAR placed where only a lenient reader decodes it, through the real
daemon with the bundled bases: a ZIP entry whose encryption flag is set
over plain data; a part in BinHex 4.0 (its encoding field "binhex",
"binhex40", "mac-binhex40" or "mac-binhex"); uuencode behind a junk line or
a data line of the wrong length, which MIME::Parser skips; uuencode that
starts at a line that only begins with "begin", and BinHex, in a text
part (MIME::Parser's extract_uuencode); "base64" anywhere in the encoding
field (ripmime); an encoding field folded inside its word (reformime); a
message behind a stub, junk, a blank line, a PDF's or a page's first line,
attached as a file; a part written out in the text of a message forwarded
in base64, once or twice; a multipart without its subtype in a forwarded
message. Each placement gives EICAR to a reader of other_readers as sent.
Each message goes to three recipients: it is found infected, the policy's
recipient gets nothing, and nothing the next hop gets gives EICAR to any
reader of other_readers, followed into the messages they extract."""
import binascii
import struct
import unittest
import zlib

import other_readers
from gateway_harness import wait_for
from mail_checks import (ALL, BLOCKED, EICAR, KEEP, SENDER, GatewayTestCase, canonical, copies_by_recipient,
                         received_id, scanned_statuses, send_side_by_side)
from test_mime_readings import BASE64, CRLF, HALF, OCTET, REST, attached, forwarded_base64, multipart, uuencoded
from test_module_readers import b64, file_part, message

# An attached file, the message in it, a message forwarded in that one.
MESSAGE_DEPTH = 2
README = b"nothing to see\n"


def zip_with_flags(entries, with_directory=True):
    """A ZIP of (name, data, deflated, flags) entries written as the flags
    say: with bit 3, the sizes follow the data in a descriptor. The data
    stands plain whatever the flags claim. Without its directory the end
    record points at nothing: readers that stream an archive read its local
    headers."""
    out, directory = b"", b""
    for name, data, deflated, flags in entries:
        packed = data
        if deflated:
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            packed = packer.compress(data) + packer.flush()
        crc, method = zlib.crc32(data), 8 if deflated else 0
        sizes = (0, 0, 0) if flags & 8 else (crc, len(packed), len(data))
        local = b"PK\3\4" + struct.pack("<HHHHHIIIHH", 20, flags, method, 0, 0, *sizes, len(name), 0) + name
        directory += b"PK\1\2" + struct.pack("<HHHHHHIIIHHHHHII", 20, 20, flags, method, 0, 0, crc, len(packed),
                                             len(data), len(name), 0, 0, 0, 0, 0, len(out)) + name
        out += local + packed
        if flags & 8:
            out += b"PK\7\x08" + struct.pack("<III", crc, len(packed), len(data))
    end = b"PK\5\6" + struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries), len(directory), len(out), 0)
    return out + (directory if with_directory else b"") + end


def zip_flag_cases():
    eicar = b"eicar.com"
    return [
        ("zip-flag-1-stored-first", zip_with_flags([(eicar, EICAR, False, 0x1), (b"a.txt", README, False, 0)])),
        ("zip-flag-1-deflated-later", zip_with_flags([(b"a.txt", README, True, 0), (eicar, EICAR, True, 0x1)])),
        ("zip-flag-41-stored", zip_with_flags([(eicar, EICAR, False, 0x41)])),
        ("zip-flag-801-deflated", zip_with_flags([(eicar, EICAR, True, 0x801)])),
        ("zip-flag-9-stored-later", zip_with_flags([(b"a.txt", README, False, 0), (eicar, EICAR, False, 0x9)])),
        ("zip-flag-9-stored-later-local", zip_with_flags([(b"a.txt", README, False, 0), (eicar, EICAR, False, 0x9)],
                                                         with_directory=False)),
        ("zip-flag-9-deflated-first", zip_with_flags([(eicar, EICAR, True, 0x9)])),
    ]


HQX = b"!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr"


def binhex(name, data):
    """The file in BinHex 4.0, as a Macintosh mail program writes it."""
    def crc(block):
        return struct.pack(">H", binascii.crc_hqx(block, 0))

    header = bytes([len(name)]) + name + b"\0" + b"TEXT" + b"ttxt" + b"\0\0" + struct.pack(">II", len(data), 0)
    stream = (header + crc(header) + data + crc(data) + crc(b"")).replace(b"\x90", b"\x90\0")
    bits = "".join("{:08b}".format(byte) for byte in stream)
    bits += "0" * (-len(bits) % 6)
    text = b":" + bytes(HQX[int(bits[i:i + 6], 2)] for i in range(0, len(bits), 6)) + b":"
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return b"(This file must be converted with BinHex 4.0)" + CRLF + CRLF.join(lines) + CRLF


def inner_message(body_with_header):
    return b"From: bob@example.net" + CRLF + b"Subject: inner" + CRLF + b"MIME-Version: 1.0" + CRLF + body_with_header


def as_eml(inner):
    """A message attached as a file, in base64."""
    return file_part(b"x.eml", b"application/octet-stream", inner)


def encoded_part(encoding, body):
    return OCTET + b"Content-Transfer-Encoding: " + encoding + CRLF + CRLF + body


def uu_lines(data):
    return b"".join(binascii.b2a_uu(data[i:i + 45], backtick=True).replace(b"\n", CRLF)
                    for i in range(0, len(data), 45))


def mime_cases():
    """(subject, body with its header) of the MIME placements."""
    hqx = binhex(b"e.com", EICAR)
    uu_junk = b"begin 644 e.com" + CRLF + b"JUNK" + CRLF + uu_lines(EICAR) + b"`" + CRLF + b"end" + CRLF
    uu_short = b"begin 644 e.com" + CRLF + b"M" + b"0" * 10 + CRLF + uu_lines(EICAR) + b"`" + CRLF + b"end" + CRLF
    beginning = (b"Content-Type: text/plain" + CRLF + CRLF + b"beginning of the file" + CRLF + uu_lines(EICAR) +
                 b"end" + CRLF + b"And a readme:" + CRLF + uuencoded(b"begin 644 readme.txt").replace(
                     uu_lines(EICAR), uu_lines(README)))
    binhex_text = b"Content-Type: text/plain" + CRLF + CRLF + b"Here it is:" + CRLF + CRLF + hqx
    written_out = inner_message(b"Content-Type: text/plain" + CRLF + CRLF + b"Forwarded below:" + CRLF + CRLF +
                                OCTET + BASE64 + CRLF + b64(EICAR))
    parts = multipart([OCTET + BASE64 + CRLF + b64(EICAR)], boundary=b"IN")
    no_subtype = inner_message(parts.replace(b"multipart/mixed;", b"multipart;", 1))
    spaced_subtype = inner_message(parts.replace(b"multipart/mixed;", b"multipart / mixed;", 1))
    forwarded_twice = inner_message(multipart([forwarded_base64(written_out)], boundary=b"MID"))
    table = [(subject, multipart([encoded_part(encoding, hqx)])) for subject, encoding in (
        ("binhex", b"binhex"), ("binhex-40", b"binhex40"), ("binhex-mac-40", b"mac-binhex40"),
        ("binhex-mac", b"mac-binhex"))]
    table += [
        ("binhex-in-attached", multipart([attached(inner_message(multipart([encoded_part(b"binhex", hqx)],
                                                                            boundary=b"IN")))])),
        ("binhex-in-forwarded-base64", multipart([forwarded_base64(inner_message(multipart(
            [encoded_part(b"mac-binhex40", hqx)], boundary=b"IN")))])),
        ("uu-junk-line", multipart([encoded_part(b"x-uuencode", uu_junk)])),
        ("uu-short-line", multipart([encoded_part(b"x-uu", uu_short)])),
        ("uu-junk-line-in-attached", multipart([attached(inner_message(multipart(
            [encoded_part(b"x-uuencode", uu_junk)], boundary=b"IN")))])),
        ("uu-hunt-beginning", multipart([beginning])),
        ("uu-hunt-binhex", multipart([binhex_text])),
        ("uu-hunt-beginning-in-attached", multipart([attached(inner_message(multipart([beginning],
                                                                                      boundary=b"IN")))])),
    ]
    table += [(subject, multipart([encoded_part(encoding, b64(EICAR))])) for subject, encoding in (
        ("cte-7bit-blank-base64", b"7bit base64"), ("cte-7bit-comma-base64", b"7bit, base64"),
        ("cte-x-base64", b"x-base64"), ("cte-nobase64", b"nobase64"), ("cte-7bit-folded-base64", b"7bit" + CRLF +
                                                                       b" base64"))]
    table += [
        ("cte-base64-in-attached", multipart([attached(inner_message(multipart(
            [encoded_part(b"7bit, base64", b64(EICAR))], boundary=b"IN")))])),
        ("cte-folded-in-word-base64", multipart([encoded_part(b"base" + CRLF + b" 64", b64(EICAR))])),
        ("cte-folded-in-word-qp", multipart([encoded_part(b"quoted-" + CRLF + b" printable",
                                                          HALF + b"=" + CRLF + REST)])),
        ("cte-folded-in-word-in-attached", multipart([attached(inner_message(multipart(
            [encoded_part(b"base" + CRLF + b" 64", b64(EICAR))], boundary=b"IN")))])),
        ("written-out-forwarded-base64", multipart([forwarded_base64(written_out)])),
        ("written-out-forwarded-base64-twice", multipart([forwarded_base64(forwarded_twice)])),
        ("written-out-eml", multipart([as_eml(written_out)])),
        ("written-out-eml-twice", multipart([as_eml(inner_message(multipart([as_eml(written_out)],
                                                                            boundary=b"MID")))])),
        ("no-subtype-forwarded", multipart([attached(no_subtype)])),
        ("no-subtype-forwarded-base64", multipart([forwarded_base64(no_subtype)])),
        ("no-subtype-eml", multipart([as_eml(no_subtype)])),
        ("spaced-subtype-eml", multipart([as_eml(spaced_subtype)])),
        ("spaced-subtype-forwarded", multipart([attached(spaced_subtype)])),
    ]
    return table


def stub_cases():
    """A message behind what a mail reader skips, attached as a file."""
    inner = inner_message(multipart([OCTET + BASE64 + CRLF + b64(EICAR)], boundary=b"IN"))
    stub = b"MZ\x90\0\3\0\0\0\4\0\0\0\xff\xff\0\0" + bytes(44) + b"\x80\0\0\0" + b"This program cannot be run."
    return [
        ("stub-mz-exe", b"x.exe", stub + CRLF + inner),
        ("stub-junk-eml", b"x.eml", b"junk junk junk" + CRLF + inner),
        ("stub-blank-line-eml", b"x.eml", CRLF + inner),
        ("stub-pdf-txt", b"x.txt", b"%PDF-1.4" + CRLF + inner),
        ("stub-html-eml", b"x.eml", b"<html>" + CRLF + inner),
    ]


def cases():
    """(subject, message) of every placement."""
    table = [(subject, multipart([file_part(b"a.zip", b"application/zip", data)]))
             for subject, data in zip_flag_cases()]
    table += mime_cases()
    table += [(subject, multipart([file_part(name, b"application/octet-stream", data)]))
              for subject, name, data in stub_cases()]
    return [(subject, message(subject, body)) for subject, body in table]


def send_all(gw, table, recipients):
    """Sends each (subject, message) side by side; returns
    {subject: {group: status}} once the policy has scanned each."""
    send_side_by_side(gw, [(SENDER, recipients, data) for _, data in table])
    ids = {subject: wait_for(lambda: received_id(gw.log(), subject + "@example.org"), 30) for subject, _ in table}
    assert all(ids.values()), ids
    assert wait_for(lambda: gw.queue_files() == [], 600), gw.queue_files()
    assert wait_for(lambda: all("policy" in scanned_statuses(gw.log(), i) for i in ids.values()), 30)
    log = gw.log()
    return {subject: scanned_statuses(log, ids[subject]) for subject, _ in table}


class ExtraReadingsTest(GatewayTestCase):
    maxDiff = None

    def test_what_lenient_readers_decode_is_found(self):
        table = cases()
        shown = other_readers.eicar_readers_each([canonical(data) for _, data in table], MESSAGE_DEPTH)
        for (subject, _), found in zip(table, shown):
            with self.subTest(subject):
                self.assertTrue(found, "no reader gets EICAR out of the message as sent")
        statuses = send_all(self.gw, table, [BLOCKED, KEEP, ALL])
        subjects = [subject for subject, _ in table]
        got_eicar = other_readers.eicar_readers_by_copy(self.gw.relay, subjects, MESSAGE_DEPTH)
        for subject in subjects:
            with self.subTest(subject):
                copies = copies_by_recipient(self.gw.relay, subject)
                # Each way it goes wrong at once: the verdict, a copy for the
                # policy's recipient, the readers that get EICAR (a few).
                leaks = {recipient: sorted(got_eicar[subject, recipient], key=len)[:3] for recipient in copies
                         if got_eicar[subject, recipient]}
                self.assertEqual((statuses[subject]["policy"], BLOCKED in copies, leaks), ("DETECTED", False, {}),
                                 statuses[subject])


if __name__ == "__main__":
    unittest.main()
