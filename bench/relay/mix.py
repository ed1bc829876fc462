"""The realistic mix of the relay benchmark and the client that sends it.

60% text messages of 2-20 KB; 30% with one attachment of 50-500 KB (a
deflated ZIP of text, a binary or a PDF-like file, a third each); 10% with
the EICAR test file attached. Every message and every attachment is made
anew from a seeded generator, so no two are alike (a checked-objects cache
finds nothing to skip) and two runs send the same bytes. Each message
carries "X-Bench-Id: <n>", by which the sink's dump is counted.

The repeated mix (make_mix(..., repeated=True)) is the same but for the
attachments: each is one of ten ZIP files made once (what a mailing to many
people, or a form everybody sends back, looks like), so a checked-objects
cache answers every check of them after the first.
"""
import base64
import io
import multiprocessing
import random
import socket
import time
import zipfile
import zlib

# The EICAR test file, kept as hex so that this file itself is no test file.
EICAR = bytes.fromhex(
    "58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e444152442d"
    "414e544956495255532d544553542d46494c452124482b482a")
# Its base64 form as the first line of a base64 body carries it.
EICAR_BASE64 = base64.b64encode(EICAR)[:60]

WORDS = ("the of and to in is was that for on are with as his they be at one have this from or had by "
         "word but what some we can out other were all there when up use your how said an each she which "
         "do their time if will way about many then them write would like so these her long make thing see "
         "him two has look more day could go come did number sound no most people my over know water than "
         "call first who may down side been now find any new work part take get place made live where after "
         "back little only round man year came show every good me give our under name very through just "
         "form sentence great think say help low line differ turn cause much mean before move right boy old "
         "too same tell does set three want air well also play small end put home read hand port large spell "
         "add even land here must big high such follow act why ask men change went light kind off need house "
         "picture try us again animal point mother world near build self earth father head stand own page "
         "invoice meeting quarter budget report shipment contract schedule review attached please regards").split()


def corpus(rng, size):
    """Word text with line breaks, about `size` bytes."""
    lines, total = [], 0
    while total < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(8, 13)))
        lines.append(line)
        total += len(line) + 2
    return "\r\n".join(lines) + "\r\n"


def base64_lines(data):
    text = base64.b64encode(data)
    return b"\r\n".join(text[i:i + 76] for i in range(0, len(text), 76)) + b"\r\n"


# Attachments of the repeated mix.
REPEATED_ATTACHMENTS = 10


class Generator:
    def __init__(self, seed, repeated=False):
        self.rng = random.Random(seed)
        self.repeated = {} if repeated else None
        # One large text that attachments and bodies are cut from, at random
        # places and lengths: cheap to make, and no two cuts alike.
        self.text = corpus(self.rng, 4 << 20).encode()

    def cut(self, size):
        """Whole lines of the text, about `size` bytes from a random place."""
        start = self.text.index(b"\r\n", self.rng.randrange(0, len(self.text) - size - 200)) + 2
        end = self.text.index(b"\r\n", start + size) + 2
        return self.text[start:end]

    def zip_file(self, size):
        # Word text deflates to about a third.
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("report-%d.txt" % self.rng.randrange(10**6), self.cut(min(size * 3, len(self.text) // 2)))
        return out.getvalue()

    def binary_file(self, size):
        return self.rng.randbytes(size)

    def pdf_file(self, size):
        parts, objects = [b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"], 0
        while sum(map(len, parts)) < size:
            objects += 1
            stream = zlib.compress(self.cut(self.rng.randint(8000, 40000)))
            parts.append(b"%d 0 obj\n<< /Length %d /Filter /FlateDecode >>\nstream\n" % (objects, len(stream)))
            parts.append(stream + b"\nendstream\nendobj\n")
        parts.append(b"trailer\n<< /Size %d >>\nstartxref\n0\n%%%%EOF\n" % (objects + 1))
        return b"".join(parts)

    def header(self, number, kind, content_type):
        return ("From: Sender %d <bench@example.org>\r\nTo: <sink@example.com>\r\n"
                "Subject: %s %d\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
                "Message-ID: <mix.%d@example.org>\r\nX-Bench-Id: %d\r\nMIME-Version: 1.0\r\n"
                "Content-Type: %s\r\n" % (number % 97, kind, number, number, number, content_type)).encode()

    def text_message(self, number):
        body = self.cut(self.rng.randint(2 << 10, 20 << 10))
        return self.header(number, "text", "text/plain; charset=us-ascii") + b"\r\n" + body

    def attachment_message(self, number, kind, name, content_type, data):
        boundary = "=_bench_%d_%d" % (number, self.rng.randrange(10**9))
        text = self.cut(self.rng.randint(500, 3000))
        return b"".join([
            self.header(number, kind, 'multipart/mixed; boundary="%s"' % boundary), b"\r\n",
            b"This is a multi-part message in MIME format.\r\n",
            b"--%s\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" % boundary.encode(), text,
            b"--%s\r\nContent-Type: %s; name=\"%s\"\r\nContent-Transfer-Encoding: base64\r\n"
            b"Content-Disposition: attachment; filename=\"%s\"\r\n\r\n" % (
                boundary.encode(), content_type.encode(), name.encode(), name.encode()),
            base64_lines(data), b"--%s--\r\n" % boundary.encode()])

    def message(self, number):
        """(kind, message text with CR LF line ends)."""
        draw = self.rng.random()
        if draw < 0.6:
            return "text", self.text_message(number)
        if draw < 0.9 and self.repeated is not None:
            index = self.rng.randrange(REPEATED_ATTACHMENTS)
            if index not in self.repeated:
                data = self.zip_file(self.rng.randint(50 << 10, 500 << 10))
                self.repeated[index] = ("zip", "form-%d.zip" % index, "application/zip", data)
            kind, name, content_type, data = self.repeated[index]
            return kind, self.attachment_message(number, kind, name, content_type, data)
        if draw < 0.9:
            size = self.rng.randint(50 << 10, 500 << 10)
            kind = self.rng.choice(("zip", "binary", "pdf"))
            if kind == "zip":
                return kind, self.attachment_message(number, kind, "report.zip", "application/zip", self.zip_file(size))
            if kind == "binary":
                return kind, self.attachment_message(number, kind, "data.bin", "application/octet-stream",
                                                     self.binary_file(size))
            return kind, self.attachment_message(number, kind, "scan.pdf", "application/pdf", self.pdf_file(size))
        return "eicar", self.attachment_message(number, "eicar", "eicar.com", "application/octet-stream", EICAR)


def make_mix(count, seed=38, repeated=False):
    generator = Generator(seed, repeated)
    return [generator.message(number) for number in range(count)]


def dot_stuffed(text):
    lines = text.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join((b"." + line if line.startswith(b".") else line) + b"\r\n" for line in lines) + b".\r\n"


class SmtpError(Exception):
    pass


def _reply(sock, pending):
    """One whole reply (the last line of a multi-line one): its code."""
    while True:
        end = pending.find(b"\r\n")
        while end < 0:
            chunk = sock.recv(65536)
            if not chunk:
                raise SmtpError("connection closed")
            pending += chunk
            end = pending.find(b"\r\n")
        line, pending = pending[:end], pending[end + 2:]
        if line[3:4] != b"-":
            return int(line[:3]), pending


def send_one(port, payload):
    """Sends one message on its own connection; the code of the reply to its end."""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as sock:
        pending = b""
        code, pending = _reply(sock, pending)
        if code != 220:
            raise SmtpError("greeting %d" % code)
        for command, expected in ((b"EHLO bench.example.org\r\n", 250),
                                  (b"MAIL FROM:<bench@example.org>\r\n", 250),
                                  (b"RCPT TO:<sink@example.com>\r\n", 250),
                                  (b"DATA\r\n", 354)):
            sock.sendall(command)
            code, pending = _reply(sock, pending)
            if code != expected:
                raise SmtpError("%s: %d" % (command.split()[0].decode(), code))
        sock.sendall(payload)
        code, pending = _reply(sock, pending)
        sock.sendall(b"QUIT\r\n")
        try:
            _reply(sock, pending)
        except (SmtpError, OSError):
            pass
        return code


_PAYLOADS = []


def _session(args):
    port, first, step = args
    codes = {}
    for index in range(first, len(_PAYLOADS), step):
        code = send_one(port, _PAYLOADS[index])
        codes[code // 100] = codes.get(code // 100, 0) + 1
    return codes


def send_mix(port, messages, sessions):
    """Sends every message of the mix, one a connection, over `sessions`
    parallel clients; returns (monotonic time of the first connection,
    seconds until the last reply, {reply class: count})."""
    global _PAYLOADS
    _PAYLOADS = [dot_stuffed(text) for _, text in messages]
    context = multiprocessing.get_context("fork")
    with context.Pool(sessions) as pool:
        began = time.monotonic()
        results = pool.map(_session, [(port, k, sessions) for k in range(sessions)])
        seconds = time.monotonic() - began
    codes = {}
    for result in results:
        for key, value in result.items():
            codes[key] = codes.get(key, 0) + value
    return began, seconds, codes
