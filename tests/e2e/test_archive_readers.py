"""Archives that common readers take apart differently, through the real
daemon with the bundled bases: ZIP entries whose central directory and local
header disagree, an entry made to pass for the archive that holds it, a
TAR with entries behind its end marker, and files that are a TAR or a GZIP
and a ZIP at once (a ZIP in the bytes a TAR or GZIP reader skips: a
member's padding, a long name's block, a pax record, an old GNU sparse
extension block, the GZIP extra field; or in pieces that only the ZIP
reading of the whole file joins). Each holds EICAR for at least one of
bsdtar, unzip, Python's zipfile, Python's tarfile with ignore_zeros, GNU
tar -i and Python's gzip. Each is blocked for the policy's recipient, and
nothing the next hop receives gives EICAR to any of those readers, nor to
the readers of other_readers (7-Zip, unar, bsdtar and busybox unzip from a
pipe, the mail unpackers)."""
import base64
import gzip
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

import other_readers
from gateway_harness import wait_for

# The archive maker of the bundled bases' tests: ZIPs with data descriptors.
sys.path.insert(0, os.path.join(os.environ.get("VESTRA_SOURCE", "../.."), "bases", "tests"))
import make_archives  # noqa: E402
from mail_checks import (ALL, BLOCKED, EICAR, KEEP, SENDER, GatewayTestCase, copies_by_recipient, decoded_leaves,
                         received_id, scanned_statuses)

DATE_TIME = (2026, 12, 14, 0, 0, 0)
README = b"nothing to see\n"


def zip_of(entries, method=zipfile.ZIP_STORED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, DATE_TIME)
            info.compress_type = method
            z.writestr(info, data)
    return out.getvalue()


def tar_of(entries):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1700000000
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def streamed_zip(entries):
    """A stored ZIP whose local headers leave the sizes to data
    descriptors: its local part alone is no ZIP a reader extracts."""
    out = io.BytesIO()
    make_archives.write_zip(out, entries, zipfile.ZIP_STORED, descriptors=True)
    return out.getvalue()


def padded(data):
    return data + bytes(-len(data) % 512)


def tar_header(name, size, kind):
    info = tarfile.TarInfo(name)
    info.size = size
    info.type = kind
    info.mtime = 1700000000
    return info.tobuf(tarfile.USTAR_FORMAT)


def with_checksum(header):
    header = header[:148] + b" " * 8 + header[156:]
    return header[:148] + b"%06o\0 " % sum(header) + header[156:]


def gzip_with_extra(content, extra):
    """A GZIP member of the content whose extra field is `extra`."""
    plain = gzip.compress(content, mtime=0)
    return plain[:3] + bytes([plain[3] | 0x04]) + plain[4:10] + len(extra).to_bytes(2, "little") + extra + plain[10:]


def skipped_byte_cases():
    """Files that are a TAR or a GZIP, with a ZIP where their readers skip."""
    zip_file = zip_of([("eicar.com", EICAR)])
    readme_tar = tar_of([("readme.txt", README)])
    in_padding = readme_tar[:512 + len(README)] + zip_file + readme_tar[512 + len(README) + len(zip_file):]
    long_name = "d" * 120 + "/readme.txt"
    gnu = tar_of([(long_name, README)])
    at = 512 + len(long_name) + 1
    in_long_name = gnu[:at] + zip_file + gnu[at + len(zip_file):]
    record = b" comment=" + zip_file + b"\n"
    record = str(len(record) + len(str(len(record) + 4))).encode() + record
    in_pax_record = (tar_header("PaxHeaders/x", len(record), tarfile.XHDTYPE) + padded(record) +
                     tar_of([("readme.txt", README)]))
    sparse = bytearray(tar_header("sparse.com", 0, tarfile.GNUTYPE_SPARSE))
    sparse[482] = 1  # an extension block follows
    in_sparse_block = with_checksum(bytes(sparse)) + padded(zip_file) + bytes(1024)
    streamed = streamed_zip([("eicar.com", EICAR)])
    directory = streamed.find(b"PK\1\2")
    across_padding = tar_header("readme.txt", directory, tarfile.REGTYPE) + padded(streamed) + bytes(1024)
    head = gzip_with_extra(README, streamed[:directory])
    tail = bytearray(streamed[directory:])
    tail[-6:-2] = (len(head) - 12).to_bytes(4, "little")  # the directory's offset from the local header
    return [
        ("tar-zip-in-padding", "e.zip", in_padding),
        ("tar-zip-in-long-name", "e.zip", in_long_name),
        ("tar-zip-in-pax-record", "e.zip", in_pax_record),
        ("tar-zip-in-sparse-block", "e.zip", in_sparse_block),
        ("tar-zip-across-padding", "e.zip", across_padding),
        ("gzip-zip-in-extra", "e.zip", gzip_with_extra(README, zip_file)),
        ("gzip-zip-across-member", "e.zip", head + bytes(tail)),
    ]


def central_flags(data, index, flags):
    """The ZIP with the flags of entry `index` in its central directory
    replaced; its local header keeps its own."""
    at = data.find(b"PK\1\2")
    for _ in range(index):
        at = data.find(b"PK\1\2", at + 4)
    return data[:at + 8] + flags.to_bytes(2, "little") + data[at + 10:]


def record_checksum(data):
    """The engine's checksum of an object's first 64 bytes."""
    h = 0
    for i, byte in enumerate(data[:64].ljust(64, b"\0")):
        h = (h ^ (h << 8) ^ byte) if i < 4 else (h ^ (h << 1) ^ byte)
        h &= 0xFFFFFFFF
    return h


def identity(data):
    return record_checksum(data) ^ len(data)


def solved_name(header, name, target):
    """`name` (34 bytes or more, of "A"s) with bits 0-3 of its first 34 bytes
    flipped so that the checksum of the 30-byte header and the name is
    `target`: the checksum is linear over GF(2)."""
    want = record_checksum(header + name) ^ target
    pivots = {}  # leading checksum bit -> (flips, name bits)
    for i in range(34):
        for bit in range(4):
            one = bytearray(64)
            one[30 + i] = 1 << bit
            flips, bits = record_checksum(bytes(one)), {(i, bit)}
            for k in range(31, -1, -1):
                if not flips >> k & 1:
                    continue
                if k not in pivots:
                    pivots[k] = (flips, bits)
                    break
                flips ^= pivots[k][0]
                bits = bits ^ pivots[k][1]
    out = bytearray(name)
    for k in range(31, -1, -1):
        if want >> k & 1 and k in pivots:
            want ^= pivots[k][0]
            for i, bit in pivots[k][1]:
                out[i] ^= 1 << bit
    assert want == 0, "no name solves the checksum"
    return bytes(out)


def identity_shortcut_zip():
    """A ZIP whose second entry is a ZIP whose first 64 bytes and length give
    the same checksum as the outer one's, through the name of its only
    entry, inner.zip with eicar.com inside."""
    inner = zip_of([("eicar.com", EICAR)])
    pad = ("a-clean-first-entry-with-a-long-name.txt", README)
    name = b"A" * 40
    crafted = zip_of([(name.decode(), inner)])
    outer = zip_of([pad, ("crafted.zip", crafted)])
    name = solved_name(crafted[:30], name, identity(outer) ^ len(crafted))
    crafted = zip_of([(name.decode(), inner)])
    outer = zip_of([pad, ("crafted.zip", crafted)])
    assert identity(crafted) == identity(outer)
    return outer


def cases():
    stored = zip_of([("eicar.com", EICAR)])
    deflated = zip_of([("eicar.com", EICAR)], zipfile.ZIP_DEFLATED)
    beside = zip_of([("readme.txt", README), ("eicar.com", EICAR)])
    clean = tar_of([("readme.txt", README)])
    infected = tar_of([("eicar.com", EICAR)])
    return [
        ("zip-central-encrypted", "a.zip", central_flags(stored, 0, 0x1)),
        ("zip-central-strong", "a.zip", central_flags(stored, 0, 0x41)),
        ("zip-central-encrypted-deflated", "a.zip", central_flags(deflated, 0, 0x1)),
        ("zip-central-encrypted-beside-clean", "a.zip", central_flags(beside, 1, 0x1)),
        ("zip-identity-shortcut", "a.zip", identity_shortcut_zip()),
        ("tar-after-end", "a.tar", clean + infected),
        ("tar-after-end-and-junk", "a.tar", clean + b"j" * 512 + infected),
        ("tar-after-zeros-in-front", "a.tar", bytes(1024) + infected),
    ] + skipped_byte_cases()


def message(subject, file_name, data):
    b64 = base64.encodebytes(data).replace(b"\n", b"\r\n")
    return (b"From: " + SENDER.encode() + b"\r\nTo: someone@example.com\r\nSubject: " + subject.encode() +
            b"\r\nMessage-ID: <" + subject.encode() + b"@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
            b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\n"
            b"Content-Type: text/plain\r\n\r\nSee the attachment.\r\n--BB\r\n"
            b"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=" +
            file_name.encode() + b"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + b"--BB--\r\n")


def run_quietly(command, folder):
    subprocess.run(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60, check=False)


def python_zipfile(path, out):
    with zipfile.ZipFile(path) as z:
        for n, info in enumerate(z.infolist()):
            try:
                with open(os.path.join(out, str(n)), "wb") as f:
                    f.write(z.read(info))
            except Exception:  # an entry it cannot read gives nothing
                pass


def python_tarfile(path, out):
    with tarfile.open(path, ignore_zeros=True) as t:
        for n, member in enumerate(t.getmembers()):
            source = t.extractfile(member) if member.isfile() else None
            if source is not None:
                with open(os.path.join(out, str(n)), "wb") as f:
                    f.write(source.read())


def python_gzip(path, out):
    with open(path, "rb") as f, open(os.path.join(out, "0"), "wb") as o:
        o.write(gzip.decompress(f.read()))


READERS = {
    "bsdtar": lambda path, out: run_quietly(["bsdtar", "-xf", path], out),
    "unzip": lambda path, out: run_quietly(["unzip", "-o", "-qq", path], out),
    "zipfile": python_zipfile,
    "tarfile ignore_zeros": python_tarfile,
    "GNU tar -i": lambda path, out: run_quietly(["tar", "-i", "-xf", path], out),
    "gzip": python_gzip,
}


def eicar_readers(data, depth=0):
    """The readers that get EICAR out of the file, also from archives
    within archives that they extract."""
    found = set()
    if data.startswith(EICAR):
        return {"as it is"}
    if depth == 3:
        return found
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "input")
        with open(path, "wb") as f:
            f.write(data)
        for reader, extract in READERS.items():
            out = os.path.join(folder, "out")
            os.mkdir(out)
            try:
                extract(path, out)
            except Exception:  # a reader that refuses the file extracts nothing
                pass
            for root, _, files in os.walk(out):
                for name in files:
                    with open(os.path.join(root, name), "rb") as f:
                        if eicar_readers(f.read(), depth + 1):
                            found.add(reader)
            shutil.rmtree(out)
    return found


@unittest.skipUnless(shutil.which("bsdtar") and shutil.which("unzip"), "bsdtar and unzip are needed")
class ArchiveReadersTest(GatewayTestCase):

    def test_archives_that_readers_take_apart_differently_are_blocked(self):
        gw = self.gw
        table = cases()
        for subject, file_name, data in table:
            with self.subTest(subject):
                self.assertTrue(eicar_readers(data), "a reader gets EICAR out of the fixture")
            gw.send(SENDER, [BLOCKED, KEEP, ALL], message(subject, file_name, data))
        ids = {subject: wait_for(lambda: received_id(gw.log(), subject + "@example.org"), 10) for subject, _, _ in table}
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 180), gw.queue_files())
        self.assertTrue(wait_for(lambda: all("policy" in scanned_statuses(gw.log(), i) for i in ids.values()), 30))
        log = gw.log()
        got_eicar = other_readers.eicar_readers_by_copy(gw.relay, [subject for subject, _, _ in table])
        for subject, _, _ in table:
            with self.subTest(subject):
                statuses = scanned_statuses(log, ids[subject])
                self.assertNotIn("CLEAN", statuses.values(), statuses)
                copies = copies_by_recipient(gw.relay, subject)
                self.assertNotIn(BLOCKED, copies)
                self.assertIn("%s: BLOCKED, rcpt=<%s>" % (ids[subject], BLOCKED), log)
                for recipient, copy in copies.items():
                    for _, files in decoded_leaves(copy):
                        for data in files:
                            self.assertEqual(eicar_readers(data), set(), recipient)
                    self.assertEqual(got_eicar[subject, recipient], set(), recipient)


if __name__ == "__main__":
    unittest.main()
