#!/usr/bin/python3
"""Python's side of the codec cross-check.

  codec_peer.py DIR

For every NAME.data in DIR it writes Python's encodings of the data:
  NAME.py-b64     base64.encodebytes
  NAME.py-qpbin   binascii.b2a_qp(quotetabs, not text): every CR and LF encoded
  NAME.py-qptext  quopri.encodestring, with NAME.py-qptext-dec its decoding
  NAME.py-uu      a uuencoded block made with binascii.b2a_uu
For every NAME.our-b64, NAME.our-qp and NAME.our-uu (our encoder's output) it
writes NAME.our-*.pydec, Python's decoding (base64 and quoted-printable as the
email package decodes a body). For every NAME.<codec>-in (codec
b64, qp or uuline) it writes NAME.<codec>-in.pydec, or "ERROR" when Python
refuses the input.
"""
import base64
import binascii
import email.message
import os
import quopri
import sys


def uu_encode(data, name):
    out = b"begin 644 " + name.encode() + b"\n"
    for i in range(0, len(data), 45):
        out += binascii.b2a_uu(data[i:i + 45], backtick=True)
    return out + b"`\nend\n"


def uu_decode(text):
    """Decodes a block line by line like Python's uu module does."""
    lines = text.splitlines()
    while lines and not lines[0].strip():
        lines.pop(0)
    out = b""
    for line in lines[1:]:
        if line.strip() in (b"end", b"`", b""):
            break
        try:
            out += binascii.a2b_uu(line)
        except binascii.Error:
            # Lines with garbage after the data (as uu.decode tolerates).
            count = (((line[0] - 32) & 63) * 4 + 5) // 3
            out += binascii.a2b_uu(line[:count])
    return out


def email_decode(encoding, text):
    """A body as Python's email package decodes it (get_payload(decode=True))."""
    part = email.message.Message()
    part["Content-Transfer-Encoding"] = encoding
    part.set_payload(text.decode("ascii", "surrogateescape"))
    return part.get_payload(decode=True)


DECODERS = {
    "b64": lambda text: email_decode("base64", text),
    "qp": lambda text: email_decode("quoted-printable", text),
    "uu": uu_decode,
    "uuline": binascii.a2b_uu,
}


def main(directory):
    for entry in sorted(os.listdir(directory)):
        path = os.path.join(directory, entry)
        with open(path, "rb") as f:
            content = f.read()
        stem, _, kind = entry.rpartition(".")
        if kind == "data":
            outputs = {
                "py-b64": base64.encodebytes(content),
                "py-qpbin": binascii.b2a_qp(content, quotetabs=True, istext=False),
                "py-qptext": quopri.encodestring(content),
                "py-qptext-dec": quopri.decodestring(quopri.encodestring(content)),
                "py-uu": uu_encode(content, stem),
            }
            for suffix, data in outputs.items():
                with open(os.path.join(directory, stem + "." + suffix), "wb") as f:
                    f.write(data)
        elif kind.startswith("our-") or kind.endswith("-in"):
            codec = kind[4:] if kind.startswith("our-") else kind[:-3]
            try:
                result = DECODERS[codec](content)
            except (binascii.Error, ValueError):
                result = b"ERROR"
            with open(path + ".pydec", "wb") as f:
                f.write(result)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
