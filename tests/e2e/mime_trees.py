"""Random MIME messages for the differential property test: trees of
multiparts (depth, branching, the three common subtypes), forwarded
messages, leaves in every transfer encoding (and uuencoded blocks inside
text), file names plain and encoded, folded headers and odd line ends (bare
CR and bare LF wherever a reader takes either for a line end without
changing what it decodes), with the EICAR test file in one leaf (or in none). Clean
leaves also come as 8bit, binary and untyped lines of any bytes,
quoted-printable and base64 written carelessly, and blanks and TABs end
body and delimiter lines.

    message(rng, subject, infected=True) -> bytes
"""
import base64
import binascii
import quopri

from mail_checks import EICAR, SENDER

WORDS = b"alpha beta gamma delta virus scan gateway message part body line report".split()
BOUNDARY_CHARS = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'()+_,-.=?"
MAX_DEPTH = 6


class Writer:
    """Lines with line ends chosen at random: mostly CR LF, else the odd
    end of the message, LF alone or CR alone. (Both in one message could
    meet as CR LF, one line end where two were meant.) CRs right before an
    LF are one line end to the gateway, so an empty line after a CR alone
    ends with a CR alone too. In the message's own header a CR alone is a
    blank to the gateway, no line end: its writer (for_header) takes LF
    alone there."""

    def __init__(self, rng, odd, bare=None):
        self.rng = rng
        self.odd = odd  # how often a line end is not CR LF
        self.bare = bare or rng.choice((b"\n", b"\r"))
        self.after_cr = False  # the last line end was a CR alone

    def for_header(self):
        return Writer(self.rng, self.odd, b"\n")

    def end(self, line=b""):
        if self.after_cr and not line:
            return b"\r"
        end = b"\r\n" if self.rng.random() >= self.odd else self.bare
        self.after_cr = end == b"\r"
        return end

    def lines(self, lines):
        return b"".join(line + self.end(line) for line in lines)


def words(rng, count):
    return b" ".join(rng.choice(WORDS) for _ in range(count))


def boundary(rng, outer):
    """A boundary; now and then one that an enclosing boundary begins with,
    as some mail clients make them."""
    if outer and rng.random() < 0.2:
        return outer[-1] + b"_" + bytes(rng.choice(BOUNDARY_CHARS) for _ in range(3))
    return b"=_" + bytes(rng.choice(BOUNDARY_CHARS) for _ in range(rng.randint(4, 30)))


def parameter(rng, name, value):
    """name=value as senders write it: quoted or not, blanks around "=",
    any letter case, now and then on a continuation line."""
    safe = all(chr(c).isalnum() or c in b"-_." for c in value)
    text = value if safe and rng.random() < 0.5 else b'"' + value + b'"'
    if rng.random() < 0.3:
        name = name.upper()
    equals = rng.choice((b"=", b"=", b"=", b" = ", b"= "))
    return name + equals + text


def header_field(rng, w, name, value, parameters):
    """A header field whose parameters may be folded onto continuation lines."""
    lines = [name + b": " + value]
    for item in parameters:
        if rng.random() < 0.4:
            lines[-1] += b";"
            lines.append(rng.choice((b"\t", b" ")) + item)
        else:
            lines[-1] += b"; " + item
    return w.lines(lines)


def file_name(rng, index):
    name = b"file%d.%s" % (index, rng.choice((b"bin", b"com", b"exe", b"txt", b"zip", b"dat")))
    style = rng.randint(0, 3)
    if style == 0:
        return b"filename", name
    if style == 1:
        return b"filename", b"=?utf-8?b?" + base64.b64encode(name) + b"?="
    if style == 2:
        return b"name", name
    return b"filename*", b"utf-8''" + name


def uu_lines(data, name):
    lines = [b"begin 644 " + name]
    for start in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[start:start + 45], backtick=True).rstrip(b"\n"))
    return lines + [b"`", b"end"]


def blanks(rng):
    """Nothing, mostly; else a run of blanks and TABs, as lines end in mail."""
    return b"" if rng.random() < 0.6 else bytes(rng.choice(b" \t") for _ in range(rng.randint(1, 4)))


# Bytes of an 8bit or binary body line: anything but NUL (refused by SMTP)
# and the line ends.
LINE_BYTES = bytes(b for b in range(1, 256) if b not in b"\r\n")


def raw_lines(rng):
    """Lines of an 8bit or binary body: words, 8-bit bytes, blanks and TABs
    at either end. (A line that is a delimiter, "begin" or "end" is made no
    more likely than by chance.)"""
    lines = []
    for _ in range(rng.randint(1, 8)):
        body = words(rng, rng.randint(0, 6)) if rng.random() < 0.5 else bytes(
            rng.choice(LINE_BYTES) for _ in range(rng.randint(0, 60)))
        lines.append(blanks(rng) + body.lstrip(b"-") + blanks(rng))
    return lines


def loose_qp(rng, encoded_lines):
    """Quoted-printable as careless senders write it: blanks and TABs left
    before line ends, "=" and blanks before a line end, soft breaks inside
    lines, escapes in small letters."""
    out = []
    for line in encoded_lines:
        if rng.random() < 0.3 and len(line) > 2:
            cut = rng.randint(1, len(line) - 1)
            if line[cut - 1:cut] != b"=" and line[cut - 2:cut - 1] != b"=":
                out.append(line[:cut] + b"=")
                line = line[cut:]
        if rng.random() < 0.2:
            line = line.replace(b"=3D", b"=3d")
        out.append(line + blanks(rng))
    if rng.random() < 0.2:
        out.append(b"x=" + blanks(rng))
    return out


def loose_base64(rng, content):
    """Base64 in lines of any length, with blanks and now and then a padded
    group in the middle (readers stop there, or not)."""
    text = base64.b64encode(content)
    if rng.random() < 0.2:
        text += base64.b64encode(rng.randbytes(rng.randint(1, 5)))
    lines = []
    while text:
        take = rng.randint(1, 90)
        lines.append(blanks(rng) + text[:take] + blanks(rng))
        text = text[take:]
    return lines


def leaf(rng, w, index, infected, hw):
    """One leaf part, its header (written with hw) and body."""
    content = EICAR if infected else words(rng, rng.randint(1, 30)) + b"\n" + rng.randbytes(rng.randint(0, 40))
    encoding = rng.choice(("base64", "quoted-printable", "7bit", "x-uuencode", "uuencode", "uue", "x-uue", "inline-uu",
                           "8bit", "binary", "untyped", "loose-base64", "loose-qp"))
    if infected and encoding.startswith("loose-"):
        encoding = encoding[len("loose-"):]
    if encoding in ("7bit", "inline-uu") and not infected:
        content = words(rng, rng.randint(1, 30))
    kind = rng.choice((b"application/octet-stream", b"image/png", b"text/plain", b"application/zip"))
    name_key, name = file_name(rng, index)
    fields = b""
    if encoding == "inline-uu":
        fields += header_field(rng, hw, b"Content-Type", b"text/plain", [parameter(rng, b"charset", b"us-ascii")])
        body = w.lines([words(rng, 3)] + uu_lines(content, name if name_key == b"filename" else b"data.bin") +
                       [words(rng, 2)])
    else:
        parameters = [parameter(rng, b"name", name)] if name_key == b"name" else []
        fields += header_field(rng, hw, b"Content-Type", kind, parameters)
        if name_key != b"name":
            value = name if name_key == b"filename*" else b'"' + name + b'"'
            fields += hw.lines([b"Content-Disposition: attachment; " + name_key + b"=" + value])
        cte = encoding.removeprefix("loose-").encode()
        if encoding != "untyped":
            fields += hw.lines([b"Content-Transfer-Encoding: " + (cte.upper() if rng.random() < 0.2 else cte)])
        if encoding in ("8bit", "binary", "untyped"):
            body = w.lines([content] if infected else raw_lines(rng))
        elif encoding == "loose-base64":
            body = w.lines(loose_base64(rng, content))
        elif encoding == "loose-qp":
            body = w.lines(loose_qp(rng, quopri.encodestring(content).split(b"\n")))
        elif encoding == "base64":
            encoded = base64.encodebytes(content).splitlines()
            body = w.lines(encoded)
        elif encoding == "quoted-printable":
            # The last line ends in a soft break: the content gains no line end.
            encoded = quopri.encodestring(content).split(b"\n")
            body = w.lines(encoded[:-1] + [encoded[-1] + b"="] if encoded[-1] else encoded[:-1] + [b"="])
        elif encoding == "7bit":
            body = w.lines(content.split(b"\n"))
        else:
            body = w.lines(uu_lines(content, b"data.bin"))
    if rng.random() < 0.2:
        fields = hw.lines([b"X-Part-Note: " + words(rng, 2)]) + fields
    return fields + hw.end() + body


class Tree:
    """The shape of a message: which leaf holds EICAR is known in advance."""

    def __init__(self, rng):
        self.rng = rng
        self.leaves = 0

    def shape(self, depth):
        rng = self.rng
        if depth < MAX_DEPTH and rng.random() < 0.55:
            kind = "forwarded" if rng.random() < 0.1 else "multipart"
            return (kind, [self.shape(depth + 1) for _ in range(rng.randint(1, 4 if kind == "multipart" else 1))])
        self.leaves += 1
        return ("leaf", self.leaves - 1)


def render(rng, w, shape, infected_leaf, boundaries, hw=None):
    """A part written with w, its header and the empty line after it with hw
    (w itself unless the part's header is the message's)."""
    hw = hw or w
    kind, content = shape
    if kind == "leaf":
        return leaf(rng, w, content, content == infected_leaf, hw)
    if kind == "forwarded":
        inner = render(rng, w, content[0], infected_leaf, boundaries)
        return (hw.lines([b"Content-Type: message/rfc822"]) + hw.end() +
                w.lines([b"Subject: forwarded", b"From: x@y.test"]) + inner)
    mark = boundary(rng, boundaries)
    subtype = rng.choice((b"mixed", b"alternative", b"related"))
    fields = header_field(rng, hw, b"Content-Type", b"multipart/" + subtype, [parameter(rng, b"boundary", mark)])
    separator = hw.end()
    body = b""
    if rng.random() < 0.3:
        body += w.lines([b"This is a multi-part message in MIME format."])
    for child in content:
        body += w.lines([b"--" + mark + blanks(rng)]) + render(rng, w, child, infected_leaf, boundaries + [mark])
    body += w.lines([b"--" + mark + b"--" + blanks(rng)])
    if rng.random() < 0.2:
        body += w.lines([words(rng, 3)])
    return fields + separator + body


def message(rng, subject, infected=True):
    """A message; with infected false, no leaf holds EICAR."""
    w = Writer(rng, rng.choice((0.0, 0.1, 0.5)))
    tree = Tree(rng)
    shape = tree.shape(0)
    infected_leaf = rng.randrange(tree.leaves) if infected else -1
    hw = w.for_header()
    head = hw.lines([b"From: " + SENDER.encode(), b"To: someone@example.com", b"Subject: " + subject.encode(),
                     b"Message-ID: <" + subject.encode() + b"@example.org>", b"Date: Mon, 14 Dec 2026 10:00:00 +0000",
                     b"MIME-Version: 1.0"])
    return head + render(rng, w, shape, infected_leaf, [], hw)
