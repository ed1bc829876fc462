"""Archive layouts that 7-Zip, unar, libarchive's streaming reading (bsdtar
and busybox unzip from a pipe) and Python's tarfile with ignore_zeros read
where the bundled bases once read nothing, through the real daemon: ZIP
local entries the central directory does not describe (in front of the
first entry, behind junk or a stub, between entries, behind the last,
behind the end of a deflated entry's stream or a data descriptor in a
stored entry; also in a TAR, a GZIP and an attached message), a stored
entry as a streaming reader ends it (at a data descriptor signature in
it), TAR sparse maps out of their order (old GNU, pax 0.0, 0.1 and 1.0),
a lone GNU long link name, a junk block in front of a TAR member, and local entries in files that hold no ZIP at all (behind junk,
text, a program, in a PDF), which 7-Zip finds by searching. Each is blocked for the policy's recipient, and no reader of
other_readers gets EICAR out of what the next hop receives. Ordinary
archives (self-extractors of zip -A, ZIPs of zip, 7-Zip, bsdtar and Python,
office files, jars, .tar.gz, a sparse TAR) and programs are delivered clean."""
import gzip
import io
import os
import shutil
import struct
import subprocess
import tarfile
import tempfile
import unittest
import zipfile
import zlib

import other_readers
from gateway_harness import wait_for
from mail_checks import (ALL, BLOCKED, EICAR, KEEP, SENDER, GatewayTestCase, copies_by_recipient, decoded_leaves,
                         received_id, scanned_statuses)
from test_archive_readers import (DATE_TIME, README, eicar_readers, message, padded, tar_header, tar_of,
                                  with_checksum, zip_of)


def local_entry(name, data, descriptor=False):
    """A stored local entry, its sizes in a data descriptor when asked."""
    crc = zlib.crc32(data)
    if descriptor:
        return (b"PK\3\4" + struct.pack("<HHHHHIIIHH", 20, 8, 0, 0, 0, 0, 0, 0, len(name), 0) + name + data +
                b"PK\7\x08" + struct.pack("<III", crc, len(data), len(data)))
    return b"PK\3\4" + struct.pack("<HHHHHIIIHH", 20, 0, 0, 0, 0, crc, len(data), len(data), len(name), 0) + name + data


def central_record(name, data, offset, flags=0, method=0, packed=None):
    return b"PK\1\2" + struct.pack("<HHHHHHIIIHHHHHII", 20, 20, flags, method, 0, 0, zlib.crc32(data),
                                    len(data) if packed is None else packed, len(data), len(name), 0, 0, 0, 0, 0,
                                    offset) + name


def end_record(count, directory, offset):
    return b"PK\5\6" + struct.pack("<HHHHIIH", 0, 0, count, count, len(directory), offset, 0)


def zip_around(prefix, entries, hidden, at):
    """A stored ZIP of the entries after `prefix`, its offsets counted from
    the file's start; `hidden`, a local entry no central record describes,
    stands in front of entry `at`."""
    out, directory = prefix, b""
    for i, (name, data) in enumerate(entries):
        if i == at:
            out += hidden
        directory += central_record(name, data, len(out))
        out += local_entry(name, data)
    if at == len(entries):
        out += hidden
    return out + directory + end_record(len(entries), directory, len(out))


def stream_ends_early(hidden):
    """A deflated entry with a data descriptor whose stream ends before the
    packed size its central record gives: `hidden` stands behind it."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    stream = packer.compress(README) + packer.flush()
    inside = stream + b"PK\7\x08" + struct.pack("<III", zlib.crc32(README), len(stream), len(README)) + hidden
    local = b"PK\3\4" + struct.pack("<HHHHHIIIHH", 20, 8, 8, 0, 0, 0, 0, 0, 10, 0) + b"readme.txt" + inside
    directory = central_record(b"readme.txt", README, 0, 8, 8, len(inside))
    return local + directory + end_record(1, directory, len(local))


def stored_of_unknown_size(name, data):
    """A ZIP of one stored entry whose sizes follow its data in a data
    descriptor, its central record giving them too."""
    local = local_entry(name, data, True)
    directory = central_record(name, data, 0, 8)
    return local + directory + end_record(1, directory, len(local))


def descriptor_in_stored(hidden):
    """A stored entry of unknown size that holds a data descriptor of its
    first bytes, `hidden` behind it: a streaming reader ends the entry at
    that descriptor and reads on."""
    return stored_of_unknown_size(b"readme.txt",
                                  b"abc" + b"PK\7\x08" + struct.pack("<III", zlib.crc32(b"abc"), 3, 3) + hidden)


def streamed_entry_cases():
    """A stored entry of unknown size that unzipper's streaming Parse ends
    at the first data descriptor signature in it, shorter than its central
    record says: EICAR in front of it, and a ZIP of EICAR behind a GZIP's
    first bytes (no search for local headers goes there) whose end record
    stands more than 64 KB before the entry's end, out of unzip's reach."""
    descriptor = b"PK\7\x08" + struct.pack("<III", zlib.crc32(EICAR), len(EICAR), len(EICAR))
    rest = b"and the rest of the entry, as its central record reads it\n"
    hidden_zip = b"\x1f\x8b\x08" + bytes(6) + b"\x03no deflate stream" + zip_of([("eicar.com", EICAR)])
    return [
        ("zip-stored-streamed-eicar", "a.zip", stored_of_unknown_size(b"entry.txt", EICAR + descriptor + rest)),
        ("zip-stored-streamed-zip", "a.zip",
         stored_of_unknown_size(b"entry.txt", hidden_zip + descriptor + rest * 1200)),
    ]


def local_entry_cases():
    hidden = local_entry(b"eicar.com", EICAR)
    one = [(b"readme.txt", README)]
    two = [(b"a.txt", README), (b"b.txt", README)]
    stub = b"MZ" + bytes(510)
    front = zip_around(b"", one, hidden, 0)
    return [
        ("zip-local-in-front", "a.zip", front),
        ("zip-local-in-front-descriptor", "a.zip", zip_around(b"", one, local_entry(b"eicar.com", EICAR, True), 0)),
        ("zip-local-after-junk", "a.zip", zip_around(b"j" * 100, one, hidden, 0)),
        ("zip-local-after-mz-stub", "a.exe", zip_around(stub, one, hidden, 0)),
        ("zip-local-after-shell-stub", "a.sh", zip_around(b"#!/bin/sh\nexit 0\n", one, hidden, 0)),
        ("zip-local-between", "a.zip", zip_around(b"", two, hidden, 1)),
        ("zip-local-after-last", "a.zip", zip_around(b"", two, hidden, 2)),
        ("zip-local-behind-stream", "a.zip", stream_ends_early(hidden)),
        ("zip-local-behind-descriptor-in-stored", "a.zip", descriptor_in_stored(hidden)),
        ("zip-local-in-tar", "a.tar", tar_of([("a.zip", front)])),
        ("zip-local-in-gzip", "a.zip.gz", gzip.compress(front, mtime=0)),
    ]


def deflated_entry(name, data):
    """A deflated local entry of known sizes."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    stream = packer.compress(data) + packer.flush()
    return (b"PK\3\4" + struct.pack("<HHHHHIIIHH", 20, 0, 8, 0, 0, zlib.crc32(data), len(stream), len(data),
                                      len(name), 0) + name + stream)


SMALL_PROGRAM = "/usr/bin/true"
PDF = (b"%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
       b"2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n")


def search_cases():
    """Local entries in files that hold no ZIP (no central directory, no end
    record): 7-Zip searches such a file for a local header and extracts the
    entries from there on."""
    hidden = local_entry(b"eicar.com", EICAR)
    readme = local_entry(b"readme.txt", README)
    with open(SMALL_PROGRAM, "rb") as f:
        program = f.read()
    return [
        ("search-after-junk", "a.bin", b"j" * 100 + hidden),
        ("search-after-text", "a.txt", b"Dear reader,\nsee below.\n" * 40 + hidden + b"\nRegards\n"),
        ("search-deflated", "a.bin", b"j" * 100 + deflated_entry(b"eicar.com", EICAR)),
        ("search-descriptor", "a.bin", b"j" * 100 + local_entry(b"eicar.com", EICAR, True)),
        ("search-second-entry", "a.bin", b"j" * 100 + readme + hidden),
        ("search-in-pdf", "a.pdf", PDF.replace(b"trailer", hidden + b"\ntrailer")),
        ("search-behind-program", "a.exe", program + hidden),
        ("search-after-mz-stub", "a.exe", b"MZ" + bytes(510) + b"j" * 100 + hidden),
    ]


def old_sparse(name, pieces, stored):
    """An old GNU sparse member: its map's (offset, size) pieces in its header."""
    info = tarfile.TarInfo(name)
    info.size = len(stored)
    info.type = tarfile.GNUTYPE_SPARSE
    info.mtime = 1700000000
    header = bytearray(info.tobuf(tarfile.GNU_FORMAT))
    for k, (offset, size) in enumerate(pieces):
        header[386 + 24 * k:386 + 24 * k + 24] = b"%011o\0%011o\0" % (offset, size)
    header[483:495] = b"%011o\0" % max(o + n for o, n in pieces)
    return with_checksum(bytes(header)) + padded(stored)


def pax_member(records, name, stored):
    """A pax extended header of the (key, value) records, keys repeated as
    given, and a member of the stored bytes."""
    body = b""
    for key, value in records:
        rest = b" %s=%s\n" % (key.encode(), value.encode())
        length = len(rest) + 1
        while len(str(length)) + len(rest) != length:
            length += 1
        body += str(length).encode() + rest
    return (tar_header("PaxHeaders/x", len(body), tarfile.XHDTYPE) + padded(body) +
            tar_header(name, len(stored), tarfile.REGTYPE) + padded(stored))


def sparse_cases():
    """EICAR stored second, which the map puts at the file's start."""
    stored = b"j" * 512 + EICAR
    pieces = [(100, 512), (0, len(EICAR))]
    listed = ",".join("%d,%d" % piece for piece in pieces)
    lines = b"2\n100\n512\n0\n%d\n" % len(EICAR)
    return [
        ("tar-sparse-old-gnu", "a.tar", old_sparse("sparse.com", pieces, stored) + bytes(1024)),
        ("tar-sparse-pax-0.0", "a.tar", pax_member(
            [("GNU.sparse.size", "612"), ("GNU.sparse.numblocks", "2")] +
            [(key, str(value)) for piece in pieces for key, value in zip(("GNU.sparse.offset", "GNU.sparse.numbytes"),
                                                                         piece)], "sparse.com", stored) + bytes(1024)),
        ("tar-sparse-pax-0.1", "a.tar", pax_member(
            [("GNU.sparse.size", "612"), ("GNU.sparse.numblocks", "2"), ("GNU.sparse.map", listed)], "sparse.com",
            stored) + bytes(1024)),
        ("tar-sparse-pax-1.0", "a.tar", pax_member(
            [("GNU.sparse.major", "1"), ("GNU.sparse.minor", "0"), ("GNU.sparse.name", "sparse.com"),
             ("GNU.sparse.realsize", "612")], "GNUSparseFile.0/sparse.com", padded(lines) + stored) + bytes(1024)),
    ]


def tar_layout_cases():
    long_link = tar_header("././@LongLink", len(EICAR), tarfile.GNUTYPE_LONGLINK) + padded(EICAR)
    return sparse_cases() + [
        ("tar-lone-long-link", "a.tar", long_link + bytes(1024)),
        ("tar-junk-block-in-front", "a.tar", b"j" * 512 + tar_of([("eicar.com", EICAR)])),
    ]


def forwarded(subject, file_name, data):
    """A message that forwards a message holding the file."""
    inner = message(subject + "-inner", file_name, data)
    outer = message(subject, "x", b"")
    head, _, _ = outer.partition(b"--BB\r\nContent-Type: application/octet-stream")
    return head + b"--BB\r\nContent-Type: message/rfc822\r\n\r\n" + inner + b"\r\n--BB--\r\n"


def ordinary_archives(folder):
    """(name, bytes) of archives that real tools make, holding no EICAR."""
    def made(command, out):
        subprocess.run(command, cwd=folder, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        with open(os.path.join(folder, out), "rb") as f:
            return f.read()

    with open(os.path.join(folder, "readme.txt"), "wb") as f:
        f.write(README * 40)
    os.makedirs(os.path.join(folder, "META-INF"), exist_ok=True)
    with open(os.path.join(folder, "META-INF", "MANIFEST.MF"), "wb") as f:
        f.write(b"Manifest-Version: 1.0\r\n\r\n")
    xml = b"<?xml version='1.0' encoding='UTF-8'?><root>" + b"<p>text</p>" * 200 + b"</root>"
    docx = zip_of([("[Content_Types].xml", xml), ("_rels/.rels", xml), ("word/document.xml", xml)],
                  zipfile.ZIP_DEFLATED)
    xlsx = zip_of([("[Content_Types].xml", xml), ("xl/workbook.xml", xml), ("xl/worksheets/sheet1.xml", xml)],
                  zipfile.ZIP_DEFLATED)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:  # the mimetype first and stored, the rest deflated
        z.writestr(zipfile.ZipInfo("mimetype", DATE_TIME), b"application/vnd.oasis.opendocument.text")
        for name in ("content.xml", "styles.xml", "META-INF/manifest.xml"):
            info = zipfile.ZipInfo(name, DATE_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, xml)
    odt = out.getvalue()
    archives = [
        ("letter.docx", docx), ("sheet.xlsx", xlsx), ("letter.odt", odt),
        ("zip.zip", made(["zip", "-q", "-X", "zip.zip", "readme.txt"], "zip.zip")),
        ("app.jar", made(["zip", "-q", "-X", "-r", "app.jar", "META-INF", "readme.txt"], "app.jar")),
        ("7z.zip", made(["7z", "a", "-tzip", "-bd", "7z.zip", "readme.txt", "META-INF"], "7z.zip")),
        ("bsdtar.zip", made(["bsdtar", "--format", "zip", "-cf", "bsdtar.zip", "readme.txt", "META-INF"],
                            "bsdtar.zip")),
        ("files.tar.gz", made(["tar", "-czf", "files.tar.gz", "readme.txt", "META-INF"], "files.tar.gz")),
        ("sparse.tar", made(["sh", "-c", "truncate -s 1M sparse.bin && echo x >> sparse.bin && "
                             "tar --format=pax -cSf sparse.tar sparse.bin"], "sparse.tar")),
    ]
    if os.path.exists("/usr/bin/unzipsfx"):
        archives.append(("sfx.exe", made(["sh", "-c", "cat /usr/bin/unzipsfx zip.zip > sfx.exe && zip -q -A sfx.exe"],
                                         "sfx.exe")))
    return archives


@unittest.skipUnless(all(shutil.which(tool) for tool in ("7z", "unar", "bsdtar", "busybox")),
                     "7z, unar, bsdtar and busybox are needed (scripts/deps test installs them)")
class OtherReadersLayoutsTest(GatewayTestCase):

    def send_table(self, table):
        """Sends each (subject, message) to the three recipients; returns
        {subject: envelope id} once every verdict is logged."""
        gw = self.gw
        for subject, data in table:
            gw.send(SENDER, [BLOCKED, KEEP, ALL], data)
        ids = {subject: wait_for(lambda: received_id(gw.log(), subject + "@example.org"), 30)
               for subject, _ in table}
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 300), gw.queue_files())
        self.assertTrue(wait_for(lambda: all("policy" in scanned_statuses(gw.log(), i) for i in ids.values()), 30))
        return ids

    def test_layouts_other_readers_read_are_blocked(self):
        cases = local_entry_cases() + streamed_entry_cases() + tar_layout_cases()
        table = [(subject, message(subject, file_name, data)) for subject, file_name, data in cases]
        table.append(("zip-local-in-attached-message", forwarded("zip-local-in-attached-message", "a.zip",
                                                                  cases[0][2])))
        # unar of Debian 12 refuses a lone long link name; the rule that it
        # is owed a header as a long name is holds all the same.
        shown = [(subject, data) for subject, _, data in cases if subject != "tar-lone-long-link"]
        for (subject, data), found in zip(shown, other_readers.file_eicar_readers_each([d for _, d in shown])):
            with self.subTest(subject):
                self.assertTrue(found or eicar_readers(data), "a reader gets EICAR out of the fixture")
        ids = self.send_table(table)
        log = self.gw.log()
        got_eicar = other_readers.eicar_readers_by_copy(self.gw.relay, [subject for subject, _ in table])
        for subject, _ in table:
            with self.subTest(subject):
                statuses = scanned_statuses(log, ids[subject])
                self.assertIn(statuses["policy"], ("ERROR", "DETECTED"), statuses)
                self.assertNotIn("CLEAN", statuses.values(), statuses)
                copies = copies_by_recipient(self.gw.relay, subject)
                self.assertNotIn(BLOCKED, copies)
                self.assertIn("%s: BLOCKED, rcpt=<%s>" % (ids[subject], BLOCKED), log)
                for recipient in copies:
                    self.assertEqual(got_eicar[subject, recipient], set(), recipient)

    def test_local_entries_in_files_that_are_no_zip_are_blocked(self):
        cases = search_cases()
        for (subject, _, _), found in zip(cases, other_readers.file_eicar_readers_each([d for _, _, d in cases])):
            with self.subTest(subject):
                self.assertTrue(found, "a reader gets EICAR out of the fixture")
        table = [(subject, message(subject, file_name, data)) for subject, file_name, data in cases]
        ids = self.send_table(table)
        log = self.gw.log()
        got_eicar = other_readers.eicar_readers_by_copy(self.gw.relay, [subject for subject, _ in table])
        for subject, _ in table:
            with self.subTest(subject):
                self.assertEqual(scanned_statuses(log, ids[subject])["policy"], "DETECTED")
                copies = copies_by_recipient(self.gw.relay, subject)
                self.assertNotIn(BLOCKED, copies)
                for recipient in copies:
                    self.assertEqual(got_eicar[subject, recipient], set(), recipient)

    def test_ordinary_files_are_delivered_clean(self):
        """Programs, documents and jars that hold the four bytes of a local
        header by chance, or ZIPs of their own, are no file 7-Zip finds
        EICAR in: delivered as they are."""
        candidates = ["/usr/bin/busybox", "/usr/bin/gpg", "/usr/bin/sqlite3", "/usr/lib/p7zip/7z.so",
                      "/usr/share/maven-repo/org/codehaus/plexus/plexus-utils/3.4.2/plexus-utils-3.4.2.jar"]
        files = [("doc.pdf", PDF)]
        for path in candidates:
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    files.append((os.path.basename(path), f.read()))
        table = [("ordinary-file-" + name, message("ordinary-file-" + name, name, data)) for name, data in files]
        ids = self.send_table(table)
        log = self.gw.log()
        for (subject, _), (name, data) in zip(table, files):
            with self.subTest(subject):
                self.assertEqual(scanned_statuses(log, ids[subject])["policy"], "CLEAN")
                copies = copies_by_recipient(self.gw.relay, subject)
                delivered = [f for _, found in decoded_leaves(copies[BLOCKED]) for f in found[:1]]
                self.assertIn(data, delivered)

    def test_ordinary_archives_are_delivered_clean(self):
        with tempfile.TemporaryDirectory() as folder:
            archives = ordinary_archives(folder)
        table = [("ordinary-" + name, message("ordinary-" + name, name, data)) for name, data in archives]
        ids = self.send_table(table)
        log = self.gw.log()
        for (subject, data), (name, archive) in zip(table, archives):
            with self.subTest(subject):
                self.assertEqual(scanned_statuses(log, ids[subject])["policy"], "CLEAN")
                copies = copies_by_recipient(self.gw.relay, subject)
                delivered = [f for _, files in decoded_leaves(copies[BLOCKED]) for f in files[:1]]
                self.assertIn(archive, delivered)


if __name__ == "__main__":
    unittest.main()
