"""Random MIME messages for the differential property test: trees of
multiparts (depth, branching, the three common subtypes), forwarded
messages, leaves in every transfer encoding (and uuencoded blocks inside
text), file names plain and encoded, folded headers and odd line ends (bare
CR and bare LF wherever a reader takes either for a line end without
changing what it decodes), with the EICAR test file in one leaf.

    message(rng, subject) -> bytes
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
    meet as CR LF, one line end where two were meant.)"""

    def __init__(self, rng, odd):
        self.rng = rng
        self.odd = odd  # how often a line end is not CR LF
        self.bare = rng.choice((b"\n", b"\r"))

    def end(self):
        return b"\r\n" if self.rng.random() >= self.odd else self.bare

    def lines(self, lines):
        return b"".join(line + self.end() for line in lines)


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


def leaf(rng, w, index, infected):
    """One leaf part, its header and body."""
    content = EICAR if infected else words(rng, rng.randint(1, 30)) + b"\n" + rng.randbytes(rng.randint(0, 40))
    encoding = rng.choice(("base64", "quoted-printable", "7bit", "x-uuencode", "uuencode", "uue", "x-uue", "inline-uu"))
    if encoding in ("7bit", "inline-uu") and not infected:
        content = words(rng, rng.randint(1, 30))
    kind = rng.choice((b"application/octet-stream", b"image/png", b"text/plain", b"application/zip"))
    name_key, name = file_name(rng, index)
    fields = b""
    if encoding == "inline-uu":
        fields += header_field(rng, w, b"Content-Type", b"text/plain", [parameter(rng, b"charset", b"us-ascii")])
        body = w.lines([words(rng, 3)] + uu_lines(content, name if name_key == b"filename" else b"data.bin") +
                       [words(rng, 2)])
    else:
        parameters = [parameter(rng, b"name", name)] if name_key == b"name" else []
        fields += header_field(rng, w, b"Content-Type", kind, parameters)
        if name_key != b"name":
            value = name if name_key == b"filename*" else b'"' + name + b'"'
            fields += w.lines([b"Content-Disposition: attachment; " + name_key + b"=" + value])
        cte = encoding.encode()
        fields += w.lines([b"Content-Transfer-Encoding: " + (cte.upper() if rng.random() < 0.2 else cte)])
        if encoding == "base64":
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
        fields = w.lines([b"X-Part-Note: " + words(rng, 2)]) + fields
    return fields + w.end() + body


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


def render(rng, w, shape, infected_leaf, boundaries):
    kind, content = shape
    if kind == "leaf":
        return leaf(rng, w, content, content == infected_leaf)
    if kind == "forwarded":
        inner = render(rng, w, content[0], infected_leaf, boundaries)
        return (w.lines([b"Content-Type: message/rfc822"]) + w.end() + w.lines([b"Subject: forwarded", b"From: x@y.test"]) +
                inner)
    mark = boundary(rng, boundaries)
    subtype = rng.choice((b"mixed", b"alternative", b"related"))
    fields = header_field(rng, w, b"Content-Type", b"multipart/" + subtype, [parameter(rng, b"boundary", mark)])
    body = b""
    if rng.random() < 0.3:
        body += w.lines([b"This is a multi-part message in MIME format."])
    for child in content:
        body += w.lines([b"--" + mark]) + render(rng, w, child, infected_leaf, boundaries + [mark])
    body += w.lines([b"--" + mark + b"--"])
    if rng.random() < 0.2:
        body += w.lines([words(rng, 3)])
    return fields + w.end() + body


def message(rng, subject):
    w = Writer(rng, rng.choice((0.0, 0.1, 0.5)))
    tree = Tree(rng)
    shape = tree.shape(0)
    infected_leaf = rng.randrange(tree.leaves)
    head = w.lines([b"From: " + SENDER.encode(), b"To: someone@example.com", b"Subject: " + subject.encode(),
                    b"Message-ID: <" + subject.encode() + b"@example.org>", b"Date: Mon, 14 Dec 2026 10:00:00 +0000",
                    b"MIME-Version: 1.0"])
    return head + render(rng, w, shape, infected_leaf, [])
