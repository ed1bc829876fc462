"""The shapes of text that other readers' readings once paid for more than
once: many small inline blocks, written-out fields with no empty line, a
zipped message carrying many MB, a small ZIP of nested messages behind a
text's start. Each shape is made to a size, clean, or with the EICAR test
file in its last block (infected) so that a check can tell the readings
still find it. Used by bench/readings/run and by the e2e reading tests."""
import base64
import io
import zipfile

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
# The same bytes with one changed: found by no signature.
CLEAN = EICAR.replace(b"EICAR", b"EICAX")


def yenc(data):
    out = bytearray()
    for byte in data:
        value = (byte + 42) % 256
        if value in (0, 10, 13, 61):
            out += b"=" + bytes([(value + 64) % 256])
        else:
            out.append(value)
    return bytes(out)


def uuencode(data):
    lines = []
    for at in range(0, len(data), 45):
        chunk = data[at:at + 45]
        line = bytes([32 + len(chunk)])
        padded = chunk + b"\0" * (-len(chunk) % 3)
        for i in range(0, len(padded), 3):
            group = padded[i] << 16 | padded[i + 1] << 8 | padded[i + 2]
            line += bytes(32 + ((group >> shift) & 63) or 96 for shift in (18, 12, 6, 0))
        lines.append(line.replace(b" ", b"`"))
    return b"\r\n".join(lines) + b"\r\n`\r\n"


def repeat_to(size, make_one, last):
    """A line of text, blocks made by make_one(number) up to about `size`
    bytes, then `last`: the text does not begin as a message."""
    parts, total, number = [b"Notes\r\n"], len(last), 0
    while total < size:
        one = make_one(number)
        parts.append(one)
        total += len(one)
        number += 1
    parts.append(last)
    return b"".join(parts)


def ybegin_lines(size, payload):
    return repeat_to(size, lambda n: b"=ybegin line=128 size=3 name=f%d.bin\r\nabc\r\n" % n,
                     b"=ybegin line=128 size=%d name=last.com\r\n%s\r\n=yend size=%d\r\n" %
                     (len(payload), yenc(payload), len(payload)))


def binhex_lines(size, payload):
    # BinHex data is not made here: what is found in the last block is the
    # payload as it stands behind the comment line, as in a text.
    return repeat_to(size, lambda n: b"(This file must be converted with BinHex 4.0)\r\n:note %d\r\n" % n,
                     b"(This file must be converted with BinHex 4.0)\r\n" + payload + b"\r\n")


def begin_lines(size, payload):
    return repeat_to(size, lambda n: b"begin 644 f%d.txt\r\n#86)C\r\n`\r\nend\r\n" % n,
                     b"begin 644 last.com\r\n" + uuencode(payload) + b"end\r\n")


def content_type_lines(size, payload):
    return repeat_to(size, lambda n: b"Content-Type: text/plain; name=f%d\r\n" % n,
                     b"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                     base64.b64encode(payload) + b"\r\n")


def plain_text(size, payload):
    line = b"The quick brown fox jumps over the lazy dog, and on and on the text goes.\r\n"
    return line * (size // len(line)) + payload + b"\r\n"


TEXT_SHAPES = {
    "ybegin": ybegin_lines,
    "binhex": binhex_lines,
    "begin": begin_lines,
    "ctype": content_type_lines,
    "plain": plain_text,
}


def text_message(body, number=0, base64_text=False):
    """The text as a message's body, as it stands or as a base64 text
    attachment (which the mail module reads as a file of its own)."""
    head = (b"From: a@example.org\r\nTo: b@example.com\r\nSubject: readings %d\r\n"
            b"Message-ID: <readings%d@example.org>\r\nMIME-Version: 1.0\r\n" % (number, number))
    if not base64_text:
        return head + b"Content-Type: text/plain\r\n\r\n" + body
    encoded = base64.encodebytes(body).replace(b"\n", b"\r\n")
    return (head + b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee"
            b"\r\n--b\r\nContent-Type: text/plain; name=notes.txt\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            encoded + b"--b--\r\n")


def zip_of(name, data):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(name, data)
    return out.getvalue()


def zipped_message(size, payload):
    """A ZIP of a saved message whose text carries `size` bytes of
    written-out fields and the payload behind them."""
    return zip_of("notes.eml", text_message(content_type_lines(size, payload)))


def nested_behind(depth, payload):
    """A ZIP of a text with a message behind its start whose text holds
    another, `depth` deep, each level with a yEnc and a uuencoded block and
    a header written out: every reading of a level holds every level below
    it (reading_shapes::NestedBehind in the tests)."""
    text = b"Content-Type: text/plain\r\n\r\n" + payload + b"\r\n"
    for level in reversed(range(depth)):
        n = b"%d" % level
        text = (b"note " + n + b"\r\n=ybegin size=1 name=y" + n + b"\r\na\r\nbegin 644 u" + n +
                b"\r\n`\r\nend\r\nSubject: level " + n + b"\r\nContent-Type: multipart/mixed; boundary=b" + n +
                b"\r\n\r\n--b" + n + b"\r\nContent-Type: text/plain\r\n\r\n" + text + b"--b" + n + b"--\r\n")
    return zip_of("notes.txt", b"junk in front\r\n" + text)
