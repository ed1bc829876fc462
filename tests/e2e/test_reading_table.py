"""The readings other readers make, one row per way of reading, through the
real daemon with the bundled bases. Each row holds messages that hide EICAR
where its readers find it and the same messages holding a clean file in
its place: bytes glued in front of a part header's first field name, or of
a message's own first field; encoding names read without their blanks and
comments, or by one letter; a UTF-16 text without a byte order mark; a
multipart's Content-Type written inside another field's value, or a header
written out in a text; the readings
past ten thousand written-out part headers; a part header read on past
64 KiB; a ZIP entry marked AES over plain data; a text part in another
charset; yEnc and xxencode (behind lines that are no data, a NUL in a
line); uuencode behind 35 KB of a text; a message behind
40 KB of text in an attached file; a saved message attached as text whose
header the gateway's own parser calls malformed; a forwarded message with
`Subject : x`; a saved message in a ZIP whose encoding field a bound cuts.

The table's last column names the real readers (other_readers' paths) that
get EICAR out of the message as sent. Sent through the gateway, each
infected message is blocked for the policy's recipient (found, or not
completely checked where a bound stops a reading), and nothing the next hop
gets for the groups that deliver gives EICAR to any reader; each clean twin
is delivered to the policy's recipient, checked clean."""
import collections
import gzip
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile
import zlib

import other_readers
from gateway_harness import wait_for
from mail_checks import (ALL, BLOCKED, EICAR, KEEP, SENDER, GatewayTestCase, canonical, copies_by_recipient,
                         scanned_statuses, send_side_by_side)
from test_archive_readers import zip_of
from test_extra_readings import as_eml, inner_message, send_all, uu_lines
from test_mime_readings import BASE64, CRLF, OCTET, attached, forwarded_base64, multipart
from test_module_readers import b64, file_part, message

# An attached file, the message in it, a message forwarded in that one.
MESSAGE_DEPTH = 2
# A file the clean twins hold where the infected ones hold EICAR.
CLEAN = b"Minutes of the meeting: nothing to report.\r\n"

Row = collections.namedtuple("Row", "name infected clean readers bounded depth")


def row(name, build, readers, bounded=False, depth=MESSAGE_DEPTH):
    """A row whose messages build(data) makes around EICAR and around the
    clean file; bounded: a bound may stop the reading (blocked as not
    completely checked); depth: how many times the readers of what the next
    hop gets read an object as a message again."""
    return Row(name, build(EICAR), build(CLEAN), readers, bounded, depth)


def zipped_eml(inner):
    return file_part(b"x.zip", b"application/zip", zip_of([("x.eml", inner)], zipfile.ZIP_DEFLATED))


def gzipped_eml(inner):
    return file_part(b"x.eml.gz", b"application/gzip", gzip.compress(inner, mtime=0))


def literal_part(data):
    """A part of the file as it stands (7bit), no encoding named."""
    return b"Content-Type: application/octet-stream" + CRLF + CRLF + data + CRLF


# Bytes glued in front of a part header's first field name.

GLUES = {"bom": b"\xef\xbb\xbf", "nbsp": b"\xc2\xa0", "letter": b"x", "ctrl-a": b"\x01", "nul": b"\0",
         "ff": b"\xff"}


def glued_part(glue, data):
    return glue + BASE64 + OCTET + CRLF + b64(data)


BOM = b"\xef\xbb\xbf"


def glued_first_field(data):
    """A message whose header begins with a byte order mark glued to its
    first field."""
    return BOM + BASE64 + b"Content-Type: application/octet-stream" + CRLF + CRLF + b64(data)


# Rows whose message as sent begins with a byte order mark glued to its
# encoding field, in front of the fields every message gets.
GLUED_FIRST = {"glued-bom-first-field"}


def glued_rows():
    rows = [row("glued-%s" % glue, lambda data, glue=glue: multipart([glued_part(GLUES[glue], data)]), readers)
            for glue, readers in (("bom", ("ripmime", "MIME::Parser")), ("nbsp", ("ripmime",)),
                                  ("letter", ("ripmime",)), ("ctrl-a", ("ripmime", "jakarta-mail")),
                                  ("ff", ("ripmime",)))]

    def inner(glue):
        return lambda data: inner_message(multipart([glued_part(GLUES[glue], data)], boundary=b"IN"))

    for name, glue, place, readers in (
            ("glued-bom-eml", "bom", as_eml, ("ripmime",)),
            ("glued-nul-eml", "nul", as_eml, ("reformime | ruby-mail", "reformime | reformime")),
            ("glued-ctrl-a-eml", "ctrl-a", as_eml, ("reformime | jakarta-mail",)),
            ("glued-nul-zip", "nul", zipped_eml, ("reformime > 7z | ruby-mail",)),
            ("glued-bom-gzip", "bom", gzipped_eml, ("reformime > gzip | ripmime",))):
        rows.append(row(name, lambda data, glue=glue, place=place: multipart([place(inner(glue)(data))]), readers))
    # The message's own first field: the message as sent begins so.
    rows += [row("glued-bom-first-field", lambda data: b"Content-Type: application/octet-stream" + CRLF + CRLF +
                 b64(data), ("ripmime",)),
             row("glued-bom-first-field-eml", lambda data: multipart([as_eml(glued_first_field(data))]),
                 ("reformime | ripmime",))]
    return rows


# A multipart's Content-Type written inside another field's value: readers
# that look for it anywhere in a header split the body at its boundary.

def hidden_multipart(data):
    return b"--IN" + CRLF + literal_part(data) + b"--IN--" + CRLF


TYPE_IN_VALUE = b"Content-Type: multipart/mixed; boundary=\"IN\""
VALUE_HOLDERS = {
    "x-field": lambda: b"Content-Type: text/plain" + CRLF + b"X-Note: " + TYPE_IN_VALUE + CRLF,
    "parameter": lambda: b"Content-Type: text/plain; x-note=\"" + TYPE_IN_VALUE.replace(b"\"", b"") + b"\"" + CRLF,
    "file-name": lambda: (b"Content-Type: text/plain" + CRLF + b"Content-Disposition: attachment; filename=\"" +
                          TYPE_IN_VALUE.replace(b"\"", b"") + b".txt\"" + CRLF),
    "folded": lambda: b"Content-Type: text/plain" + CRLF + b"X-Note: see" + CRLF + b" " + TYPE_IN_VALUE + CRLF,
}


def type_in_value_part(holder, data):
    return VALUE_HOLDERS[holder]() + CRLF + hidden_multipart(data)


def type_in_value_rows():
    rows = [row("type-in-value-%s" % holder, lambda data, holder=holder: multipart([type_in_value_part(holder, data)]),
                ("ripmime",)) for holder in VALUE_HOLDERS]
    inner = lambda data: inner_message(multipart([type_in_value_part("x-field", data)], boundary=b"MID"))
    rows += [
        row("type-in-value-forwarded-base64", lambda data: multipart([forwarded_base64(inner(data))]), ("ripmime",)),
        row("type-in-value-eml-in-zip", lambda data: multipart([zipped_eml(inner(data))]),
            ("reformime > 7z | ripmime",)),
    ]
    rows += [row("type-in-value-%s-eml-in-zip" % holder,
                 lambda data, holder=holder: multipart([zipped_eml(inner_message(multipart(
                     [type_in_value_part(holder, data)], boundary=b"MID")))]), ("reformime > 7z | ripmime",))
             for holder in ("parameter", "file-name", "folded")]
    rows += [
        # The message's own header: its body is the hidden multipart.
        row("type-in-value-own-header", lambda data: VALUE_HOLDERS["x-field"]() + CRLF + hidden_multipart(data),
            ("ripmime",)),
    ]
    # ripmime reads a header written out in any body as it stands, no type
    # in a value needed: the bytes behind its empty line are a file.
    text = b"Content-Type: text/plain" + CRLF + CRLF + b"Forwarded below." + CRLF
    rows += [row("written-out-%s" % name, lambda data, fields=fields: multipart([text + fields + CRLF + data + CRLF]),
                 ("ripmime",)) for name, fields in (
                     ("type", b"Content-Type: application/octet-stream" + CRLF),
                     ("quoted-message", b"From: carol@example.net" + CRLF + b"Subject: the file" + CRLF))]
    return rows


# Readings past ten thousand written-out part headers in a text: a part
# only other readers find stands in the part behind them.

DECOY = BASE64 + CRLF + b"QUJD" + CRLF
DECOYS = 10000


def decoy_text(count):
    return b"Content-Type: text/plain" + CRLF + CRLF + b"The blocks I got:" + CRLF + CRLF + DECOY * count


def beginning_block(data):
    """A text part holding a uuencoded file behind a line that only begins
    with "begin", then a uuencoded block of its own: MIME-tools, asked to
    extract uuencode, takes the first line for the start of a block."""
    return (b"Content-Type: text/plain" + CRLF + CRLF + b"beginning of the file" + CRLF + uu_lines(data) + b"end" +
            CRLF + b"And the notes:" + CRLF + uuencoded(b"notes.txt", CLEAN))


def delimiter_without_case(data):
    """A text part, then a part behind a delimiter line that matches the
    boundary only without letter case."""
    return b"Content-Type: text/plain" + CRLF + CRLF + b"Notes." + CRLF + b"--out" + CRLF + literal_part(data)


def decoy_rows():
    def behind(count, hidden):
        return lambda data: multipart([decoy_text(count), hidden(data)])

    rows = []
    for name, hidden, readers in (("beginning", beginning_block, ("MIME::Parser uu",)),
                                  ("delimiter-case", delimiter_without_case, ("reformime", "mailparse"))):
        # The decoys read as a message are ten thousand parts to every
        # reader: the copies are read as they stand. The decoys repeat one
        # block, one reading however many they are: the part behind them is
        # read and found.
        rows += [row("decoys-%s" % name, behind(DECOYS, hidden), readers, depth=0),
                 row("few-decoys-%s" % name, behind(10, hidden), readers)]
    return rows


# A part header read on past a line that is no field, 80 KB of fields, and
# a multipart's Content-Type.

def read_on_part(size, data):
    fields = b"".join(b"X-Field-%05d: %s" % (n, b"f" * 60) + CRLF for n in range(size // 78 + 1))
    return (b"Content-Type: text/plain" + CRLF + b"this line is no field" + CRLF + fields + TYPE_IN_VALUE + CRLF +
            CRLF + hidden_multipart(data))


def read_on_rows():
    readers = ("reformime", "ripmime", "GMime", "mailparse")
    return [row("read-on-80k", lambda data: multipart([read_on_part(80000, data)]), readers, bounded=True),
            row("read-on-80k-eml", lambda data: multipart([as_eml(inner_message(multipart(
                [read_on_part(80000, data)], boundary=b"MID")))]),
                ("reformime | reformime", "ripmime", "reformime | GMime", "reformime | mailparse"), bounded=True),
            row("read-on-8k", lambda data: multipart([read_on_part(8000, data)]), readers)]


# A ZIP entry marked AES (method 99, the AES extra field naming deflate)
# over plain deflated data.

def aes_zip(name, data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = packer.compress(data) + packer.flush()
    extra = struct.pack("<HHH2sBH", 0x9901, 7, 2, b"AE", 3, 8)
    local = (b"PK\3\4" + struct.pack("<HHHHHIIIHH", 51, 1, 99, 0, 0, 0, len(packed), len(data), len(name),
                                      len(extra)) + name + extra + packed)
    directory = (b"PK\1\2" + struct.pack("<HHHHHHIIIHHHHHII", 51, 51, 1, 99, 0, 0, 0, len(packed), len(data),
                                          len(name), len(extra), 0, 0, 0, 0, 0) + name + extra)
    return local + directory + b"PK\5\6" + struct.pack("<HHHHIIH", 0, 0, 1, 1, len(directory), len(local), 0)


def aes_rows():
    def attached_zip(data):
        return multipart([file_part(b"a.zip", b"application/zip", aes_zip(b"e.com", data))])

    return [row("aes-over-deflated", attached_zip, ("reformime > unzipper-parse",)),
            row("aes-over-deflated-eml", lambda data: multipart([as_eml(inner_message(attached_zip(data)))]),
                ("ripmime > unzipper-parse",))]


# Text parts in another charset: a reader that shows them converts them.

CHARSETS = {"utf-16le": "utf-16-le", "utf-16be": "utf-16-be", "utf-32le": "utf-32-le", "ibm037": "cp037"}


def charset_part(subtype, charset, data):
    return (b"Content-Type: text/" + subtype + b"; charset=" + charset.encode() + CRLF +
            b"Content-Disposition: attachment; filename=\"note.txt\"" + CRLF + BASE64 + CRLF +
            b64(data.decode("ascii").encode(CHARSETS[charset])))


def unmarked_part(codec, other, data):
    """A "utf-16" text without a byte order mark: the data in one order,
    then 188 units whose zero bytes stand where the other order puts them."""
    text = data.decode("ascii").encode(codec) + (b"x" * 188).decode("ascii").encode(other)
    return (b"Content-Type: text/plain; charset=utf-16" + CRLF + b"Content-Disposition: attachment; "
            b"filename=\"note.txt\"" + CRLF + BASE64 + CRLF + b64(text))


def charset_rows():
    both = ("ruby-mail", "Email::MIME")
    rows = [row("charset-%s" % charset,
                lambda data, charset=charset: multipart([charset_part(b"plain", charset, data)]),
                ("ruby-mail",) if charset == "ibm037" else both) for charset in CHARSETS]
    # No byte order mark: Ruby's mail gem reads "utf-16" big-endian, Python's
    # get_content() little-endian, whatever units of the other order follow.
    rows += [row("charset-utf-16-unmarked-%s" % order, lambda data, codec=codec, other=other: multipart(
        [unmarked_part(codec, other, data)]), readers) for order, codec, other, readers in (
            ("be", "utf-16-be", "utf-16-le", ("ruby-mail",)), ("le", "utf-16-le", "utf-16-be", ("email get_content",)))]
    rows += [row("charset-utf-16le-html", lambda data: multipart([charset_part(b"html", "utf-16le", data)]), both),
             row("charset-utf-16be-eml-in-zip", lambda data: multipart([zipped_eml(inner_message(multipart(
                 [charset_part(b"plain", "utf-16be", data)], boundary=b"IN")))]),
                 ("reformime > 7z | ruby-mail", "reformime > 7z | Email::MIME"))]
    return rows


# yEnc and xxencode.

def yenc_bytes(data):
    out = bytearray()
    for byte in data:
        c = (byte + 42) % 256
        out += b"=" + bytes([(c + 64) % 256]) if c in (0, 9, 10, 13, 32, 46, 61) else bytes([c])
    return bytes(out)


def yenc(name, data, lines=None):
    """A yEnc block of data, or of the encoded lines given."""
    body = CRLF.join(lines) if lines is not None else yenc_bytes(data)
    return (b"=ybegin line=128 size=%d name=%s" % (len(data), name) + CRLF + body + CRLF +
            b"=yend size=%d crc32=%08x" % (len(data), zlib.crc32(data)) + CRLF)


def yenc_nul(name, data):
    """uudeview ends a line at a NUL: junk behind one in the first line."""
    return yenc(name, data, [yenc_bytes(data[:10]) + b"\0JUNK", yenc_bytes(data[10:])])


def yenc_odd_lines(name, data):
    """Lines yEnc's readers part at behind the data: a "=yextra" line (data
    to uudeview, passed over or the block's end to others) and an "=" at a
    line end (a byte to some, none to others)."""
    return yenc(name, data, [yenc_bytes(data), b"=yextra", yenc_bytes(b"notes") + b"="])


XX = b"+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def xxencode(name, data):
    lines = []
    for start in range(0, len(data), 45):
        chunk = data[start:start + 45]
        padded = chunk + bytes(-len(chunk) % 3)
        line = bytearray([XX[len(chunk)]])
        for i in range(0, len(padded), 3):
            n = int.from_bytes(padded[i:i + 3], "big")
            line += bytes(XX[n >> shift & 63] for shift in (18, 12, 6, 0))
        lines.append(bytes(line))
    return b"begin 644 " + name + CRLF + CRLF.join(lines) + CRLF + b"+" + CRLF + b"end" + CRLF


def xxencode_behind(in_front):
    """xxencode behind lines uudeview passes over in front of the data."""
    def encode(name, data):
        block = xxencode(name, data)
        begin = block.index(CRLF) + len(CRLF)
        return block[:begin] + in_front + block[begin:]
    return encode


XX_IN_FRONT = {"text": b"hello, the file follows" + CRLF, "blanks": b"   " + CRLF, "backquote": b"`" + CRLF}


PARAGRAPH = (b"The committee met on Monday." + CRLF + b"It went through the figures of the quarter, line by line." +
             CRLF + b"Nothing was decided." + CRLF + CRLF)


def prose(size):
    return PARAGRAPH * (size // len(PARAGRAPH) + 1)


def niche_rows():
    def encoded_as(encoding, encode):
        return lambda data: multipart([OCTET + b"Content-Transfer-Encoding: " + encoding + CRLF + CRLF +
                                       encode(b"e.com", data)])

    def in_text(encode, transfer):
        def build(data):
            text = prose(2000) + encode(b"e.com", data)
            body = b64(text) if transfer == b"base64" else text
            return multipart([b"Content-Type: text/plain" + CRLF + b"Content-Transfer-Encoding: " + transfer + CRLF +
                              CRLF + body])
        return build

    return [row("x-yenc", encoded_as(b"x-yenc", yenc), ("uudeview",)),
            row("x-xxencode", encoded_as(b"x-xxencode", xxencode), ("uudeview",)),
            row("ybegin-in-text", in_text(yenc, b"8bit"), ("reformime > uudeview-file",)),
            row("ybegin-in-base64-text", in_text(yenc, b"base64"), ("reformime > uudeview-file",)),
            row("xxencode-in-text", in_text(xxencode, b"7bit"), ("reformime > uudeview-file",)),
            row("x-yenc-forwarded-base64", lambda data: multipart([forwarded_base64(inner_message(
                encoded_as(b"x-yenc", yenc)(data)))]), ("reformime | uudeview",)),
            row("x-xxencode-behind-text", encoded_as(b"x-xxencode", xxencode_behind(XX_IN_FRONT["text"])),
                ("uudeview",)),
            row("ybegin-nul-in-base64-text", in_text(yenc_nul, b"base64"), ("reformime > uudeview-file",)),
            row("ybegin-odd-lines-in-base64-text", in_text(yenc_odd_lines, b"base64"),
                ("reformime > uudeview-file",))] + [
            row("xxencode-behind-%s-in-%s-text" % (shape, transfer.decode()),
                in_text(xxencode_behind(XX_IN_FRONT[shape]), transfer), ("reformime > uudeview-file",))
            for shape in XX_IN_FRONT for transfer in (b"7bit", b"base64")]


# uuencode behind 35 KB of a text attachment.

def uuencoded(name, data):
    return b"begin 644 " + name + CRLF + uu_lines(data) + b"`" + CRLF + b"end" + CRLF


def late_uu_part(transfer, data):
    text = prose(35000) + uuencoded(b"e.com", data) + b"Regards" + CRLF
    if transfer == b"base64":
        body = b64(text)
    else:
        body = text.replace(b"=", b"=3D")
    return (b"Content-Type: text/plain; charset=us-ascii" + CRLF + b"Content-Disposition: attachment; "
            b"filename=\"minutes.txt\"" + CRLF + b"Content-Transfer-Encoding: " + transfer + CRLF + CRLF + body)


def late_uu_rows():
    return [row("uu-past-35k-qp", lambda data: multipart([late_uu_part(b"quoted-printable", data)]),
                ("ripmime", "mailparse"), bounded=True),
            row("uu-past-35k-base64", lambda data: multipart([late_uu_part(b"base64", data)]), ("mailparse",),
                bounded=True),
            row("uu-past-35k-forwarded-base64", lambda data: multipart([forwarded_base64(inner_message(multipart(
                [late_uu_part(b"base64", data)], boundary=b"IN")))]), ("reformime | mailparse",), bounded=True)]


# A message behind more than 32 KiB of text in an attached file, its
# header's first field a content field.

def behind_prose_rows():
    def build(data):
        inner = inner_message(multipart([OCTET + BASE64 + CRLF + b64(data)], boundary=b"IN"))
        text = prose(40000) + inner[inner.index(b"Content-Type"):]
        return multipart([file_part(b"notes.dat", b"application/octet-stream", text)])
    return [row("message-behind-40k", build, ("reformime | ripmime", "reformime | munpack"))]


# Saved messages attached as text, with a header our own parser calls
# malformed (read as other readers read them, they only add objects to
# check).

def saved_header(shape):
    """The Content-Type of a saved message's header and the boundary its
    parts are delimited by."""
    return {
        "encoded-word-type": (b"Content-Type: =?us-ascii?q?multipart/mixed?=; boundary=\"SB\"", b"SB"),
        "encoded-word-boundary": (b"Content-Type: multipart/mixed; boundary=\"=?us-ascii?q?SB?=\"", b"SB"),
        "two-boundaries": (b"Content-Type: multipart/mixed; boundary=\"SB\"; boundary=\"SC\"", b"SB"),
        "rfc2231-twice": (b"Content-Type: multipart/mixed; boundary*0=\"S\"; boundary*0=\"S\"; boundary*1=\"B\"",
                          b"SB"),
        "nul-in-type": (b"Content-Type: multipart/mixed; boundary=\"SB\"\0", b"SB"),
        "encoded-word-encoding": (b"Content-Type: multipart/mixed; boundary=\"SB\"", b"SB"),
    }[shape]


SAVED_SHAPES = ("encoded-word-type", "encoded-word-boundary", "two-boundaries", "rfc2231-twice", "nul-in-type",
                "encoded-word-encoding")


def saved_message(shape, data, mbox=False):
    content_type, boundary = saved_header(shape)
    encoding = b"=?us-ascii?q?base64?=" if shape == "encoded-word-encoding" else b"base64"
    text = (b"From: carol@example.net" + CRLF + b"To: alice@example.org" + CRLF + b"Subject: the report" + CRLF +
            b"Date: Fri, 11 Dec 2026 09:00:00 +0000" + CRLF + b"MIME-Version: 1.0" + CRLF + content_type + CRLF + CRLF +
            b"--" + boundary + CRLF + b"Content-Type: text/plain" + CRLF + CRLF + b"The report." + CRLF + b"--" +
            boundary + CRLF + b"Content-Type: application/octet-stream; name=\"report.bin\"" + CRLF +
            b"Content-Transfer-Encoding: " + encoding + CRLF + CRLF + b64(data) + b"--" + boundary + b"--" + CRLF)
    return (b"From carol@example.net Fri Dec 11 09:00:00 2026" + CRLF + text) if mbox else text


def saved_as_text(container, shape, data):
    """The saved message as an attachment: an mbox as 7bit text, a .txt in
    base64, or a .txt in a ZIP."""
    if container == "mbox":
        return (b"Content-Type: text/plain; charset=us-ascii" + CRLF + b"Content-Disposition: attachment; "
                b"filename=\"saved.mbox\"" + CRLF + b"Content-Transfer-Encoding: 7bit" + CRLF + CRLF +
                saved_message(shape, data, mbox=True))
    if container == "txt":
        return file_part(b"saved.txt", b"text/plain", saved_message(shape, data))
    return file_part(b"saved.zip", b"application/zip", zip_of([("saved.txt", saved_message(shape, data))],
                                                                zipfile.ZIP_DEFLATED))


def saved_placements():
    """(container, shape) of each saved message attached as text (SMTP
    carries no NUL: that shape goes in base64 or a ZIP only)."""
    return [(container, shape) for container in ("mbox", "txt", "zip") for shape in SAVED_SHAPES
            if not (container == "mbox" and shape == "nul-in-type")]


def saved_rows():
    """One container each: the clean ones all go in the benign set."""
    return [row("saved-%s-%s" % (container, shape), lambda data, container=container, shape=shape: multipart(
        [saved_as_text(container, shape, data)]), readers) for container, shape, readers in (
            ("mbox", "encoded-word-type", ("ripmime",)), ("txt", "encoded-word-boundary", ("ripmime",)),
            ("zip", "two-boundaries", ("reformime > 7z | ripmime",)), ("mbox", "rfc2231-twice", ("ripmime | munpack",)),
            ("txt", "nul-in-type", ("ripmime",)), ("zip", "encoded-word-encoding", ("reformime > 7z | ripmime",)))]


# A saved message in a text whose own Content-Transfer-Encoding field is cut
# by the mail module's bound on a field: 70,000 blanks in front of "base64",
# which Python's email package strips before it decodes. Not completely
# checked in every placement, as a file of its own is; where no bound stops
# the reading (the clean twin holds the field short of it, 1,000 blanks), it
# reads as ever. A clean file behind 70,000 blanks is not completely checked
# too: no twin of the same bytes can be delivered.

CUT_FIELD_BLANKS = 70000
WHOLE_FIELD_BLANKS = 1000


def blanked_saved_message(blanks, data):
    return (b"From: carol@example.net" + CRLF + b"Subject: the report" + CRLF + b"MIME-Version: 1.0" + CRLF +
            b"Content-Type: application/octet-stream; name=\"report.bin\"" + CRLF + b"Content-Transfer-Encoding:" +
            b" " * blanks + b"base64" + CRLF + CRLF + b64(data))


def zipped(name, data):
    return zip_of([(name, data)], zipfile.ZIP_DEFLATED)


def cut_field_rows():
    def txt_in_zip(saved):
        return file_part(b"saved.zip", b"application/zip", zipped("notes.txt", saved))

    placements = {
        "txt-in-zip": (txt_in_zip, ("reformime > 7z | email default",)),
        "mbox-in-zip": (lambda saved: file_part(b"saved.zip", b"application/zip", zipped(
            "mbox", b"From carol@example.net Fri Dec 11 09:00:00 2026" + CRLF + saved)),
            ("reformime > 7z | email default",)),
        "zip-in-zip": (lambda saved: file_part(b"saved.zip", b"application/zip", zipped(
            "inner.zip", zipped("notes.txt", saved))), ("reformime > 7z > 7z | email default",)),
        "txt-in-zip-forwarded-base64": (lambda saved: forwarded_base64(inner_message(multipart(
            [txt_in_zip(saved)], boundary=b"IN"))), ("reformime | reformime > 7z | email default",)),
    }
    return [Row("cut-encoding-field-%s" % name, multipart([place(blanked_saved_message(CUT_FIELD_BLANKS, EICAR))]),
                multipart([place(blanked_saved_message(WHOLE_FIELD_BLANKS, CLEAN))]), readers, True, MESSAGE_DEPTH)
            for name, (place, readers) in placements.items()]


# Encoding names as lenient readers read them: every blank, line end and
# comment dropped (reformime, MHonArc), "B" and "Q" (GNU Mailutils); at the
# top, in a part, forwarded under base64 and in an attached message zipped.

NAME_PLACEMENTS = {
    "top": lambda part: part,
    "part": lambda part: multipart([part]),
    "forwarded-base64": lambda part: multipart([forwarded_base64(inner_message(multipart([part], boundary=b"IN")))]),
    "eml-in-zip": lambda part: multipart([zipped_eml(inner_message(multipart([part], boundary=b"IN")))]),
}


def named_part(name, data):
    if name.lower().replace(b" ", b"").startswith(b"q"):
        body = data[:32] + b"=" + CRLF + data[32:] + CRLF
    else:
        body = b64(data)
    return OCTET + b"Content-Transfer-Encoding: " + name + CRLF + CRLF + body


def encoding_name_rows():
    lenient = ("reformime", "MHonArc", "mailparse")
    rows = []
    for label, name, readers in (
            ("base-64", b"base 64", {"top": lenient, "part": lenient,
                                     "forwarded-base64": ("reformime | reformime", "reformime | MHonArc",
                                                          "reformime | mailparse"),
                                     "eml-in-zip": ("reformime > 7z | reformime", "reformime > 7z | MHonArc")}),
            ("base-tab-64", b"base\t64", {"top": lenient, "part": lenient}),
            ("b-a-s-e-6-4", b"b a s e 6 4", {"top": lenient, "part": lenient,
                                             "eml-in-zip": ("reformime > 7z | reformime",)}),
            ("quoted-printable-spaced", b"quoted - printable", {"top": lenient, "part": lenient}),
            ("B", b"B", {"top": ("mailutils",), "part": ("mailutils",),
                         "forwarded-base64": ("reformime | mailutils",), "eml-in-zip": ("reformime > 7z | mailutils",)}),
            ("q", b"q", {"top": ("mailutils",), "part": ("mailutils",)})):
        rows += [row("name-%s-%s" % (label, place), lambda data, name=name, place=place: NAME_PLACEMENTS[place](
            named_part(name, data)), place_readers) for place, place_readers in readers.items()]
    return rows


# A forwarded message with blanks before a field's colon.

def spaced_subject_message(data):
    return (b"From: carol@example.net" + CRLF + b"Subject : x" + CRLF + b"Date: Fri, 11 Dec 2026 09:00:00 +0000" +
            CRLF + b"MIME-Version: 1.0" + CRLF + multipart([OCTET + BASE64 + CRLF + b64(data)], boundary=b"IN"))


SPACED_SUBJECT_PLACEMENTS = {
    "attached": attached,
    "forwarded-base64": forwarded_base64,
    "eml": as_eml,
    "eml-in-zip": zipped_eml,
}


def spaced_subject_rows():
    readers = {"attached": ("GMime", "mshow", "ripmime"), "forwarded-base64": ("mshow", "ripmime"),
               "eml": ("ripmime", "reformime | GMime"), "eml-in-zip": ("reformime > 7z | GMime",)}
    return [row("spaced-subject-%s" % place, lambda data, place=place: multipart(
        [SPACED_SUBJECT_PLACEMENTS[place](spaced_subject_message(data))]), readers[place])
        for place in SPACED_SUBJECT_PLACEMENTS]


def rows():
    table = (glued_rows() + type_in_value_rows() + decoy_rows() + read_on_rows() + aes_rows() + charset_rows() +
             niche_rows() + late_uu_rows() + behind_prose_rows() + saved_rows() + spaced_subject_rows() +
             cut_field_rows() + encoding_name_rows())
    def whole(name, body):
        return BOM + BASE64 + message(name, body) if name.removeprefix("clean-") in GLUED_FIRST else message(name, body)

    return [r._replace(infected=whole(r.name, r.infected), clean=whole("clean-" + r.name, r.clean)) for r in table]


def path_readers(path):
    """The readers a path of other_readers names."""
    return frozenset(path.replace(" | ", " > ").split(" > "))


def real_aes_zip():
    """A ZIP of the clean file that 7-Zip encrypts with AES."""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "note.txt"), "wb") as f:
            f.write(CLEAN)
        subprocess.run(["7z", "a", "-tzip", "-mem=AES256", "-pX", "-bd", "a.zip", "note.txt"], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        with open(os.path.join(folder, "a.zip"), "rb") as f:
            return f.read()


class ReadersReadTheRowsTest(unittest.TestCase):
    """The last column: the readers along each path named get EICAR out of
    the infected message as sent (as the gateway stores it), read by those
    readers alone."""

    def test_each_row_is_read_by_its_readers(self):
        groups = collections.defaultdict(list)
        for r in rows():
            depth = max(path.count(" | ") for path in r.readers)
            groups[frozenset().union(*map(path_readers, r.readers)), depth].append(r)
        for (only, depth), table in groups.items():
            found = other_readers.eicar_readers_each([canonical(r.infected) for r in table], depth, only)
            for r, paths in zip(table, found):
                with self.subTest(r.name):
                    self.assertLessEqual(set(r.readers), paths)


# Rows the gateway does not hold yet, and what is open in each: they are
# sent and read as the others and reported as skipped until mended.
OPEN = {}


RECEIVED = re.compile(r"(\w+): RECEIVED, from=")


def send_unnamed(gw, table, recipients):
    """send_all for messages whose header, as the gateway takes it, names no
    Message-ID (a first line that is no field ends it): sent one at a time,
    each known by the RECEIVED line it adds."""
    statuses = {}
    for subject, data in table:
        before = set(RECEIVED.findall(gw.log()))
        send_side_by_side(gw, [(SENDER, recipients, data)])
        added = wait_for(lambda: set(RECEIVED.findall(gw.log())) - before, 30)
        assert added and len(added) == 1, added
        envelope_id = added.pop()
        assert wait_for(lambda: "policy" in scanned_statuses(gw.log(), envelope_id), 600), envelope_id
        statuses[subject] = scanned_statuses(gw.log(), envelope_id)
    assert wait_for(lambda: gw.queue_files() == [], 600), gw.queue_files()
    return statuses


@unittest.skipUnless(shutil.which("7z"), "7z is needed (scripts/deps test installs it)")
class ReadingTableTest(GatewayTestCase):
    maxDiff = None

    def test_infected_rows_are_blocked_and_clean_twins_delivered(self):
        table = rows()
        protected = message("clean-aes-encrypted", multipart([file_part(b"a.zip", b"application/zip",
                                                                         real_aes_zip())]))
        sent = [(r.name, r.infected) for r in table]
        clean = [("clean-" + r.name, r.clean) for r in table] + [("clean-aes-encrypted", protected)]
        unnamed = lambda pairs: [(name, data) for name, data in pairs if name.removeprefix("clean-") in GLUED_FIRST]
        named = lambda pairs: [(name, data) for name, data in pairs if name.removeprefix("clean-") not in GLUED_FIRST]
        statuses = send_all(self.gw, named(sent), [BLOCKED, KEEP, ALL])
        statuses.update(send_all(self.gw, named(clean), [BLOCKED]))
        statuses.update(send_unnamed(self.gw, unnamed(sent), [BLOCKED, KEEP, ALL]))
        statuses.update(send_unnamed(self.gw, unnamed(clean), [BLOCKED]))
        got_eicar = {}
        for depth in {r.depth for r in table}:
            got_eicar.update(other_readers.eicar_readers_by_copy(self.gw.relay, [r.name for r in table
                                                                                 if r.depth == depth], depth))
        for r in table:
            with self.subTest(r.name):
                if r.name in OPEN:
                    self.skipTest(OPEN[r.name])
                copies = copies_by_recipient(self.gw.relay, r.name)
                leaks = {recipient: sorted(got_eicar[r.name, recipient], key=len)[:3] for recipient in copies
                         if got_eicar[r.name, recipient]}
                # Each way it goes wrong at once: the verdict, a copy for the
                # policy's recipient, the readers that get EICAR (a few).
                allowed = ("DETECTED", "ERROR") if r.bounded else ("DETECTED",)
                self.assertEqual((statuses[r.name]["policy"] in allowed, BLOCKED in copies, leaks), (True, False, {}),
                                 statuses[r.name])
        for name, _ in clean:
            with self.subTest(name):
                if name in OPEN:
                    self.skipTest(OPEN[name])
                expected = ("CLEAN", "PROTECTED") if "aes" in name else ("CLEAN",)
                self.assertIn(statuses[name]["policy"], expected, statuses[name])
                self.assertIn(BLOCKED, copies_by_recipient(self.gw.relay, name))


if __name__ == "__main__":
    unittest.main()
