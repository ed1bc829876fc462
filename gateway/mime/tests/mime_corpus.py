#!/usr/bin/python3
"""Message corpus for cross-checking the MIME parser against Python's email
package (compat32).

  mime_corpus.py build DIR      writes NN.eml messages (email.mime and a few
                                hand-written malformed ones), then summarizes
  mime_corpus.py summarize DIR  writes NAME.expect for every NAME.eml in DIR

A summary (NAME.expect) is tab-separated text:
  multipart <0|1>
  part <content type> <transfer encoding> <file name> <decoded body file or ->
one part line per part at any depth below the message, in order (the
message itself when it is not multipart; a multipart or message/rfc822 part
gets "-", and its parts follow it); the decoded body is
get_payload(decode=True), written to NAME.<index>.bin.
"""
import base64
import binascii
import email
import email.header
import os
import random
import sys
from email import encoders, policy
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.image import MIMEImage
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

CRLF = policy.compat32.clone(linesep="\r\n")
WORDS = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu "
         "virus scan gateway message part body line report").split()


def text_lines(rng, count, width=60):
    lines = []
    for _ in range(count):
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, width // 6)))
        lines.append(line)
    return "\n".join(lines) + "\n"


def as_crlf(message):
    data = message.as_bytes(policy=CRLF)
    return data if data.endswith(b"\r\n") else data + b"\r\n"


def attachment(rng, index):
    kind = rng.choice(("binary", "binary-qp", "image", "text-b64", "text-qp", "text-7bit", "uue"))
    if kind == "binary":
        part = MIMEApplication(rng.randbytes(rng.randint(0, 5000)), _subtype="octet-stream")
    elif kind == "binary-qp":
        part = MIMEApplication(rng.randbytes(rng.randint(0, 2000)), _subtype="octet-stream",
                               _encoder=encoders.encode_quopri)
    elif kind == "image":
        part = MIMEImage(b"\x89PNG\r\n\x1a\n" + rng.randbytes(rng.randint(10, 3000)), _subtype="png")
    elif kind == "text-b64":
        part = MIMEText(text_lines(rng, rng.randint(1, 30)) + "\u00e9\u00e8", "plain", "utf-8")
    elif kind == "text-qp":
        part = MIMEText(text_lines(rng, rng.randint(1, 30), 200) + "caf\u00e9 = 100%", "plain", "iso-8859-1")
    elif kind == "text-7bit":
        part = MIMEText(text_lines(rng, rng.randint(1, 30)), "plain", "us-ascii")
    else:
        data = rng.randbytes(rng.randint(1, 3000))
        body = b"begin 644 data.bin\n"
        for i in range(0, len(data), 45):
            body += binascii.b2a_uu(data[i:i + 45], backtick=True)
        part = MIMEBase("application", "octet-stream")
        part.set_payload(body.decode("ascii") + "`\nend\n")
        part["Content-Transfer-Encoding"] = "x-uue"
    style = rng.randint(0, 3)
    name = "file %d.%s" % (index, rng.choice(("bin", "exe", "txt", "zip")))
    if style == 1:
        part.add_header("Content-Disposition", "attachment", filename=name)
    elif style == 2:
        part.set_param("name", name)
    elif style == 3:
        part.set_param("name", name)
        part.add_header("Content-Disposition", "inline", filename=name)
    return part


def generated_messages():
    rng = random.Random(2105)
    messages = []
    messages.append(as_crlf(MIMEText("hello\nworld\n", "plain", "us-ascii")))
    messages.append(as_crlf(MIMEText("h\u00e9llo w\u00f6rld\n" * 20, "plain", "utf-8")))
    messages.append(as_crlf(MIMEText("x" * 300 + " = caf\u00e9\n", "plain", "iso-8859-1")))
    single = MIMEApplication(rng.randbytes(200000))
    single.add_header("Content-Disposition", "attachment", filename="big.bin")
    messages.append(as_crlf(single))

    framed = MIMEMultipart()
    framed["Message-Id"] = "<corpus@example.test>"
    framed.preamble = "This is a multi-part message in MIME format."
    framed.epilogue = "epilogue text"
    framed.attach(MIMEText("first part\n"))
    framed.attach(attachment(rng, 0))
    messages.append(as_crlf(framed))

    alternative = MIMEMultipart("alternative")
    alternative.attach(MIMEText("plain text\n"))
    alternative.attach(MIMEText("<p>html</p>\n", "html"))
    messages.append(as_crlf(alternative))

    nested = MIMEMultipart()
    nested.attach(MIMEText("cover\n"))
    nested.attach(alternative)
    nested.attach(MIMEMessage(MIMEText("inner message\n")))
    nested.attach(attachment(rng, 1))
    messages.append(as_crlf(nested))

    # What mail clients write: mixed around related around alternative, and
    # deeper trees.
    for depth in range(2, 7):
        inner = MIMEMultipart("alternative")
        inner.attach(MIMEText("plain %d\n" % depth))
        inner.attach(attachment(rng, depth))
        for level in range(depth - 1):
            outer = MIMEMultipart(("mixed", "related", "alternative")[level % 3])
            outer.preamble = "level %d" % level
            outer.attach(inner)
            if rng.random() < 0.5:
                outer.attach(attachment(rng, 10 * depth + level))
            inner = outer
        messages.append(as_crlf(inner))

    # An RFC 2047 name is read decoded, as mail clients show it.
    encoded = MIMEMultipart()
    part = MIMEApplication(b"MZ\x90\x00")
    part.add_header("Content-Disposition", "attachment", filename="=?utf-8?b?ZXZpbC5leGU=?=")
    encoded.attach(part)
    # And an RFC 2231 name, with its charset and percent-encoded bytes.
    part = MIMEApplication(b"MZ\x90\x00")
    part.add_header("Content-Disposition", "attachment", filename=("utf-8", "", "\u00e9vil file.scr"))
    encoded.attach(part)
    messages.append(as_crlf(encoded))

    for _ in range(40):
        message = MIMEMultipart(rng.choice(("mixed", "related", "alternative")))
        message["Subject"] = "corpus %d" % len(messages)
        for index in range(rng.randint(1, 10)):
            message.attach(attachment(rng, index))
        data = as_crlf(message)
        if rng.random() < 0.15:  # some senders use bare LF; base64 decodes the same
            all_base64 = all(p.get("Content-Transfer-Encoding") == "base64" for p in message.get_payload())
            if all_base64:
                data = data.replace(b"\r\n", b"\n")
        messages.append(data)
    return messages


# Malformed messages on which the parser and Python agree.
HANDWRITTEN = [
    # No closing boundary: the last part runs to the end of the input.
    b"Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\nContent-Type: text/plain\r\n\r\none\r\n"
    b"--zz\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    b"QUJD\r\nREVG\r\n",
    # Invalid characters in base64 are skipped by both.
    b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nQU!!JD*\r\nRE%VG\r\n",
    # NUL bytes and a 100 KB line in a body.
    b"Content-Type: multipart/mixed; boundary=\"nul\"\r\n\r\n--nul\r\nContent-Type: text/plain\r\n\r\n"
    b"a\x00b\x00\r\n" + b"L" * 102400 + b"\r\n--nul\r\nContent-Type: text/plain\r\n"
    b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + b"q=3D" * 30000 + b"\r\n--nul--\r\n",
    # Folded Content-Type, parameters in any case, a blank before a semicolon.
    b"Content-Type: multipart/mixed;\r\n\tBOUNDARY=\"fold\"\r\n\r\n--fold\r\n"
    b"Content-Type: text/plain ; charset=us-ascii\r\n\r\nbody\r\n--fold\r\n"
    b"Content-Type: application/pdf; name=\"x.pdf\"\r\nContent-Transfer-Encoding: BASE64\r\n\r\n"
    b"JVBERi0=\r\n--fold--\r\n",
    # A message without any header field.
    b"\r\nbody only\r\n",
    # Parentheses in a quoted boundary are boundary characters, no comment.
    b"Content-Type: multipart/mixed; boundary=\"a(b)c\"\r\n\r\n--a(b)c\r\n\r\none\r\n--a(b)c--\r\n",
    # An inner multipart that is never closed: the outer boundary ends it.
    b"Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\n"
    b"Content-Type: multipart/alternative; boundary=\"i\"\r\n\r\n--i\r\n\r\ninner\r\n"
    b"--o\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    b"QUJD\r\n--o--\r\n",
    # Delimiter lines with text behind them are text (other readers' reading
    # of them is checked beside): a closing one and an opening one.
    b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--bc\r\n\r\ntwo\r\n--b--\r\n",
    b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b-->\r\nmore\r\n--b--\r\n",
    # Blanks around "=" of the boundary and of a file name.
    b"Content-Type: multipart/mixed; boundary = \"b\"\r\n\r\n--b\r\n\r\none\r\n--b\r\n"
    b"Content-Type: application/octet-stream; name= \"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    b"QUJD\r\n--b--\r\n",
    # Blanks and TABs before line ends stay in every body, plain or
    # quoted-printable (where "= " before a line end is no soft break); the
    # delimiter alone ignores those behind it.
    b"Content-Type: multipart/mixed; boundary=\"tb\"\r\n\r\n--tb\r\nContent-Type: text/plain\r\n\r\n"
    b"line \t \r\n\tlast  \r\n--tb \t\r\nContent-Transfer-Encoding: 8bit\r\n\r\nx \r\n \r\n--tb\r\n"
    b"Content-Transfer-Encoding: quoted-printable\r\n\r\nq \r\nsoft= \r\nbreak=\r\n end\t=\r\n--tb--\r\n",
]


def decoded_name(name):
    """The file name with its RFC 2047 encoded words decoded (compat32's
    get_filename decodes only the RFC 2231 forms)."""
    return str(email.header.make_header(email.header.decode_header(name)))


def parts_below(message):
    """The parts of a multipart or forwarded message at any depth, in order
    (a delivery report's header blocks are not parts)."""
    for part in message.get_payload():
        yield part
        if part.is_multipart() and part.get_content_type() != "message/delivery-status":
            yield from parts_below(part)


def write_summary(directory, name):
    path = os.path.join(directory, name)
    with open(path + ".eml", "rb") as f:
        message = email.message_from_bytes(f.read(), policy=policy.compat32)
    lines = ["multipart\t%d" % (1 if message.is_multipart() else 0)]
    parts = list(parts_below(message)) if message.is_multipart() else [message]
    for index, part in enumerate(parts):
        body = "-"
        if not part.is_multipart():
            body = "%s.%d.bin" % (name, index)
            with open(os.path.join(directory, body), "wb") as f:
                f.write(part.get_payload(decode=True) or b"")
        lines.append("part\t%s\t%s\t%s\t%s" % (part.get_content_type(),
                                               (part.get("Content-Transfer-Encoding") or "").strip(),
                                               decoded_name(part.get_filename() or ""), body))
    with open(path + ".expect", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def summarize(directory):
    for entry in sorted(os.listdir(directory)):
        if entry.endswith(".eml"):
            write_summary(directory, entry[:-4])


def build(directory):
    for index, data in enumerate(generated_messages() + HANDWRITTEN):
        with open(os.path.join(directory, "%02d.eml" % index), "wb") as f:
            f.write(data)
    summarize(directory)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("build", "summarize"):
        sys.exit(__doc__)
    (build if sys.argv[1] == "build" else summarize)(sys.argv[2])
