"""Clean mail and files that Postfix and a file scanner pass, through the
real daemon with the bundled bases, each delivered as checked clean to the
policy's recipient (none takes the error action): Python's email test
messages and enmime's test messages, as they stand, forwarded in base64 and
attached as text; the real bounces of Debian's python3-flufl.bounce (many
MTAs' reports: a quoted boundary with "@", a delivery report in
quoted-printable), as they stand, in one MIME digest and each forwarded to
the postmaster as an attachment, and the shapes of their infected twins
(test_infected_mail) with clean data;
every JAR in /usr/share/java, a sample of the system's programs and
libraries, and random binaries of 64 KiB to 1 MiB (from a fixed seed), each
attached; and mail that looks like what the gateway's extra readings look
for: an mbox attached as text, and a text, that hold more than 64 part
headers, a pasted part header with the first lines of a document, an
archive or a compressed TAR, and a CR inside a part's header line; saved
messages attached as text (an mbox, a .txt in base64 or in a ZIP) whose
header our own parser calls malformed (encoded words in a type, an encoding
or a boundary, two boundaries, RFC 2231 sections numbered twice, a NUL in
a Content-Type), and forwarded messages with `Subject : x`."""
import glob
import io
import os
import random
import re
import tarfile
import unittest
import zipfile

from gateway_harness import wait_for
from mail_checks import BLOCKED, GatewayTestCase, scanned_statuses, send_side_by_side
from test_mime_readings import BASE64, CRLF, forwarded_base64, multipart
from test_infected_mail import bounce_shapes
from test_module_readers import b64, file_part, message
from test_ordinary_mail import BLOCKED as UNREADABLE_CORPUS, CORPUS, crlf
from test_reading_table import (CLEAN, SPACED_SUBJECT_PLACEMENTS, saved_as_text, saved_placements,
                                spaced_subject_message)

ENMIME = "/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata"
BOUNCES = "/usr/lib/python3/dist-packages/flufl/bounce/tests/data"
# enmime's messages whose attachment is of a format from its first byte and
# which that format's own readers (unzip -t, 7z t, bsdtar) refuse too: a
# file the engine may call corrupted.
CORRUPTED_BY_FORMAT = {"parts/bin-attach.raw": "a ZIP cut inside its first local header"}
ELF_FOLDERS = ("/usr/bin", "/usr/sbin", "/usr/lib/x86_64-linux-gnu")
ELF_SAMPLE = 40
ELF_SIZE_LIMIT = 4 << 20
RANDOM_SEED = 20261214
RANDOM_SIZES = (64 << 10, 100000, 128 << 10, 200000, 256 << 10, 400000, 512 << 10, 700000, 800000, 990000,
                1013760, 1 << 20)


def send_all(gw, table):
    """Sends each (name, message) from a sender of its own to the policy's
    recipient, side by side; {name: (sender, envelope id)} once every
    message is checked."""
    senders = {name: "b%d@example.org" % n for n, (name, _) in enumerate(table)}
    send_side_by_side(gw, [(senders[name], [BLOCKED], data) for name, data in table])

    def ids():
        log = gw.log()
        found = {name: re.search(r"(\w+): RECEIVED, from=<%s>" % re.escape(sender), log)
                 for name, sender in senders.items()}
        return {name: (senders[name], m.group(1)) for name, m in found.items() if m}

    assert wait_for(lambda: len(ids()) == len(table), 60), set(senders) - set(ids())
    assert wait_for(lambda: gw.queue_files() == [], 1200), gw.queue_files()
    received = ids()
    assert wait_for(lambda: all("policy" in scanned_statuses(gw.log(), i) for _, i in received.values()), 30)
    return received


def scanned_line(log, envelope_id):
    found = re.search(r"SCANNED, group=\"policy\".*srcid=%s, .*" % re.escape(envelope_id), log)
    return found.group(0) if found else None


def corpus_messages(readable_only=True):
    """(name, message) of Python's and enmime's test messages, those whose
    own structure cannot be read (test_ordinary_mail; unless asked for all)
    or whose file is corrupted in its own format left out."""
    found = []
    for path in sorted(glob.glob(os.path.join(CORPUS, "msg_*.txt"))):
        if not readable_only or os.path.basename(path) not in UNREADABLE_CORPUS:
            found.append(("python-" + os.path.basename(path), path))
    for path in sorted(glob.glob(os.path.join(ENMIME, "**", "*.raw"), recursive=True)):
        if os.path.relpath(path, ENMIME) not in CORRUPTED_BY_FORMAT:
            found.append(("enmime-" + os.path.relpath(path, ENMIME), path))
    table = []
    for name, path in found:
        with open(path, "rb") as f:
            table.append((name, crlf(f.read())))
    return table


def real_bounces():
    """(name, message) of every real bounce of flufl.bounce as it stands (an
    mbox "From " line in front, which reception drops), all of them in one
    MIME digest, and each forwarded to the postmaster as an attachment, as
    a mail program forwards it."""
    bounces = []
    for path in sorted(glob.glob(os.path.join(BOUNCES, "*.txt"))):
        with open(path, "rb") as f:
            bounces.append((os.path.basename(path), crlf(f.read())))
    if not bounces:
        return []
    stripped = [(name, data.split(CRLF, 1)[1] if data.startswith(b"From ") else data) for name, data in bounces]
    digest = (b"Content-Type: multipart/digest; boundary=\"digest-of-bounces\"" + CRLF + CRLF +
              b"".join(b"--digest-of-bounces" + CRLF + CRLF + data + CRLF for _, data in stripped) +
              b"--digest-of-bounces--" + CRLF)
    table = [("bounce-" + name, data) for name, data in bounces]
    table.append(("bounce-digest", message("bounce-digest", digest)))
    # A quoted-printable report whose lines as they stand hold a content
    # field is a block with a type of its own to readers that read it as it
    # stands (Python's email package): ERROR, as a report sent so in 7bit.
    table += [("bounce-shape-" + name, message("bounce-shape-" + name, body))
              for name, body in bounce_shapes(b"Reporting-MTA: dns; mx.example.be\r\n\r\nAction: failed\r\n")
              if name != "delivery-report-qp-block"]
    table += [("bounce-forwarded-" + name, message("bounce-forwarded-" + name, multipart([
        b"Content-Type: message/rfc822" + CRLF + b"Content-Disposition: attachment; filename=\"bounce.eml\"" + CRLF +
        CRLF + data]))) for name, data in stripped]
    return table


def forwarded(subject, inner):
    return message(subject, multipart([forwarded_base64(inner)]))


def zip_of(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, (2026, 12, 14, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
    return out.getvalue()


def documents():
    """{name: (type, bytes)} of a document, an archive and a compressed TAR."""
    rand = random.Random(RANDOM_SEED)
    xml = b"<?xml version='1.0'?><w:document>" + b"<w:p>Quarterly figures</w:p>" * 300 + b"</w:document>"
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w:gz") as t:
        for n in range(3):
            data = rand.randbytes(20000)
            info = tarfile.TarInfo("data%d.bin" % n)
            info.size = len(data)
            info.mtime = 1700000000
            t.addfile(info, io.BytesIO(data))
    return {
        "report.docx": (b"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                        zip_of([("[Content_Types].xml", xml), ("_rels/.rels", xml), ("word/document.xml", xml)])),
        "files.zip": (b"application/zip", zip_of([("a.bin", rand.randbytes(30000)), ("b.txt", xml)])),
        "data.tar.gz": (b"application/gzip", tar.getvalue()),
    }


def text_part(text):
    return b"Content-Type: text/plain; charset=us-ascii" + CRLF + b"Content-Transfer-Encoding: 7bit" + CRLF + CRLF + text


def mbox_of(count):
    """An mbox of messages with two base64 attachments each."""
    out = b""
    for n in range(count):
        files = [file_part(b"note%d.txt" % n, b"application/octet-stream", b"note %d\n" % n * 40),
                 file_part(b"list%d.csv" % n, b"application/octet-stream", b"a,b,c\n%d,2,3\n" % n * 30)]
        body = multipart(files, boundary=b"M%d" % n)
        out += (b"From alice@example.org Mon Dec 14 10:00:00 2026" + CRLF + b"From: alice@example.org" + CRLF +
                b"Subject: note %d" % n + CRLF + b"MIME-Version: 1.0" + CRLF + body + CRLF)
    return out


def clean_mail():
    """(name, message) of clean mail shaped like what the extra readings of
    the gateway look for."""
    table = [("mbox-attached-as-text", multipart([
        b"Content-Type: text/plain; charset=us-ascii" + CRLF + b"Content-Disposition: attachment; "
        b"filename=\"archive.mbox\"" + CRLF + b"Content-Transfer-Encoding: 7bit" + CRLF + CRLF + mbox_of(33)]))]
    blocks = b"".join(b"Content-Type: application/octet-stream" + CRLF + BASE64 + CRLF + b64(b"block %d\n" % n * 20) +
                      CRLF for n in range(65))
    table.append(("text-with-65-part-headers", multipart([text_part(b"The parts I got:" + CRLF + CRLF + blocks)])))
    for name, (content_type, data) in documents().items():
        lines = b64(data).split(CRLF)
        for count in (1, 2, 3):
            pasted = (b"Content-Type: " + content_type + b"; name=\"" + name.encode() + b"\"" + CRLF +
                      b"Content-Disposition: attachment; filename=\"" + name.encode() + b"\"" + CRLF + BASE64 + CRLF +
                      CRLF.join(lines[:count]) + CRLF)
            text = b"Hello list," + CRLF + CRLF + b"my mail program shows this instead of the file:" + CRLF + CRLF
            table.append(("pasted-%s-%d-lines" % (name, count), multipart([text_part(text + pasted + CRLF +
                                                                                     b"Any idea?" + CRLF)])))
    pdf = b"%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"
    table.append(("cr-in-part-header", multipart([b"Content-Type: application/pdf;\rname=\"a.pdf\"" + CRLF + BASE64 +
                                                  CRLF + b64(pdf)])))
    table += [("saved-%s-%s" % (container, shape), multipart([saved_as_text(container, shape, CLEAN)]))
              for container, shape in saved_placements()]
    table += [("spaced-subject-%s" % place, multipart([put(spaced_subject_message(CLEAN))]))
              for place, put in SPACED_SUBJECT_PLACEMENTS.items()]
    return [(name, message(name, body)) for name, body in table]


def elf_sample():
    """(path, bytes) of every few of the system's programs and libraries."""
    paths = []
    for folder in ELF_FOLDERS:
        for entry in sorted(os.scandir(folder), key=lambda e: e.name):
            if entry.is_file(follow_symlinks=False) and 0 < entry.stat().st_size <= ELF_SIZE_LIMIT:
                with open(entry.path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        paths.append(entry.path)
    step = max(1, len(paths) // ELF_SAMPLE)
    return paths[::step][:ELF_SAMPLE]


def attached_files():
    """(name, message) of each file attached alone."""
    files = [("jar-" + os.path.basename(path), path, b"application/java-archive")
             for path in sorted({os.path.realpath(p) for p in glob.glob("/usr/share/java/*.jar")})]
    files += [("elf-" + path.strip("/").replace("/", "-"), path, b"application/octet-stream") for path in elf_sample()]
    table = []
    for name, path, content_type in files:
        with open(path, "rb") as f:
            table.append((name, os.path.basename(path).encode(), content_type, f.read()))
    rand = random.Random(RANDOM_SEED)
    table += [("random-%d" % size, b"random-%d.bin" % size, b"application/octet-stream", rand.randbytes(size))
              for size in RANDOM_SIZES]
    return [(name, message(name, multipart([file_part(file_name, content_type, data)])))
            for name, file_name, content_type, data in table]


class BenignSetTest(GatewayTestCase):

    def check_clean(self, table):
        received = send_all(self.gw, table)
        delivered = {envelope[0] for envelope, _ in self.gw.relay.messages()}
        log = self.gw.log()
        for name, _ in table:
            with self.subTest(name):
                sender, envelope_id = received[name]
                self.assertEqual(scanned_statuses(log, envelope_id)["policy"], "CLEAN", scanned_line(log, envelope_id))
                self.assertIn("MAIL FROM:<%s>" % sender, delivered)

    def test_test_messages_of_mail_libraries_are_clean(self):
        table = corpus_messages()
        if not table:
            self.skipTest("neither Python's nor enmime's test messages are installed")
        # Attached as text, a message is no structure of the mail's own:
        # those that cannot be read for sure go too.
        self.check_clean(table + [("forwarded-" + name, forwarded("forwarded-" + name, data)) for name, data in table] +
                         [("as-text-" + name, message("as-text-" + name, multipart([file_part(
                             b"saved.txt", b"text/plain", data)]))) for name, data in corpus_messages(False)])

    def test_real_bounces_are_clean(self):
        table = real_bounces()
        if not table:
            self.skipTest("python3-flufl.bounce (real bounces) is not installed")
        self.check_clean(table)

    def test_mail_shaped_like_what_extra_readings_look_for_is_clean(self):
        self.check_clean(clean_mail())

    def test_programs_libraries_archives_and_random_files_are_clean(self):
        self.check_clean(attached_files())


if __name__ == "__main__":
    unittest.main()
