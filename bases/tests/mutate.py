#!/usr/bin/env python3
"""Mutated archives and messages holding EICAR for the differential test of
the bundled set, each with the verdict of common tools on it.

  mutate.py FOLDER COUNT SEED
      FOLDER/N.bin for N in 0..COUNT-1, and FOLDER/expect.txt with one line
      a mutant: "N EXTRACTABLE SEED MUTATION", where EXTRACTABLE is 1 when
      unzip, bsdtar (from the file and streaming from a pipe), 7-Zip, busybox
      unzip from a pipe, unar (of the TAR seeds), Python's zipfile, tarfile,
      gzip/zlib or email package (nested up to four levels) still extracts a
      file that begins with the EICAR bytes, as the engine's record wants
      them. A message is read by
      the email package as it is, and as readers that accept blanks before a
      field's colon or take a line that begins like a delimiter for one read
      it.

Seeds are ZIP archives (zip program and zipfile, stored, deflated, data
descriptors, ZIP64), TAR archives (ustar, GNU, pax, long names), GZIP files
and tar.gz (members split where the data goes on, read joined as gzip -d
writes them), and messages (base64, quoted-printable, uuencode, nested
multiparts, forwarded messages, a ZIP attachment, a ZIP in the message's own
bytes, a field longer than 64 KiB in front). Mutations change bytes,
fields near the formats' signatures, ranges and lines (header fields of
messages among them).
"""
import base64
import concurrent.futures
import email
import email.policy
import gzip
import io
import os
import random
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib

from make_archives import write_tar, write_zip

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
CLEAN = b"nothing to see here\n" * 20
DEPTH = 4
READ_LIMIT = 1 << 20


# ---- seeds ----

def zip_bytes(entries, method=zipfile.ZIP_DEFLATED, descriptors=False):
    out = io.BytesIO()
    write_zip(out, entries, method, descriptors)
    return out.getvalue()


def zip_program(folder, options):
    path = os.path.join(folder, "p.zip")
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["zip", "-q", "-X"] + options + ["p.zip", "readme.txt", "eicar.com"], cwd=folder, check=True)
    with open(path, "rb") as f:
        return f.read()


def tar_bytes(entries, form, gzipped=False):
    out = io.BytesIO()
    write_tar(out, entries, form, gzipped)
    return out.getvalue()


def message(parts, boundary="b1", preamble=b"This is a multipart message.", first_fields=()):
    lines = list(first_fields) + [b"From: a@example.org", b"To: b@example.org", b"Subject: seed",
                                  b"MIME-Version: 1.0",
                                  b"Content-Type: multipart/mixed; boundary=\"" + boundary.encode() + b"\"", b"",
                                  preamble]
    for part in parts:
        lines += [b"--" + boundary.encode(), part]
    lines += [b"--" + boundary.encode() + b"--", b""]
    return b"\r\n".join(lines)


def attachment(data, name="eicar.com", encoding="base64"):
    head = (b"Content-Type: application/octet-stream; name=\"" + name.encode() + b"\"\r\n"
            b"Content-Disposition: attachment; filename=\"" + name.encode() + b"\"\r\n"
            b"Content-Transfer-Encoding: " + encoding.encode() + b"\r\n\r\n")
    if encoding == "base64":
        body = base64.encodebytes(data).replace(b"\n", b"\r\n")
    elif encoding == "quoted-printable":
        import quopri
        body = quopri.encodestring(data).replace(b"\n", b"\r\n")
    elif encoding == "x-uuencode":
        import binascii
        body = b"begin 644 " + name.encode() + b"\r\n"
        for i in range(0, len(data), 45):
            body += binascii.b2a_uu(data[i:i + 45]).replace(b"\n", b"\r\n")
        body += b"`\r\nend\r\n"
    else:
        body = data + b"\r\n"
    return head + body


TEXT_PART = b"Content-Type: text/plain; charset=us-ascii\r\n\r\nHello, see the attachment.\r\n"


def seeds(folder):
    with open(os.path.join(folder, "eicar.com"), "wb") as f:
        f.write(EICAR)
    with open(os.path.join(folder, "readme.txt"), "wb") as f:
        f.write(CLEAN)
    for name in ("eicar.com", "readme.txt"):
        os.utime(os.path.join(folder, name), (1700000000, 1700000000))  # the zip program's seeds the same every run
    two = [("readme.txt", CLEAN), ("eicar.com", EICAR)]
    inner_zip = zip_bytes(two)
    inner_message = message([TEXT_PART, attachment(EICAR)], "inner")
    out = {
        "zip-deflated": zip_bytes(two),
        "zip-stored": zip_bytes(two, zipfile.ZIP_STORED),
        "zip-descriptors": zip_bytes([("d/", b""), ("readme.txt", CLEAN), ("eicar.com", EICAR)],
                                     descriptors=True),
        "zip-stored-descriptors": zip_bytes(two, zipfile.ZIP_STORED, descriptors=True),
        "zip-program": zip_program(folder, ["-9"]),
        "zip-program-zip64": zip_program(folder, ["-fz"]),
        "zip-nested": zip_bytes([("readme.txt", CLEAN), ("inner.zip", inner_zip)], zipfile.ZIP_STORED),
        "tar-ustar": tar_bytes(two, tarfile.USTAR_FORMAT),
        "tar-gnu-long": tar_bytes([("readme.txt", CLEAN), ("l" * 120 + "/eicar.com", EICAR)], tarfile.GNU_FORMAT),
        "tar-pax-long": tar_bytes([("readme.txt", CLEAN), ("p" * 120 + "/eicar.com", EICAR)], tarfile.PAX_FORMAT),
        "tar-gz": tar_bytes(two, tarfile.GNU_FORMAT, gzipped=True),
        "gzip": gzip.compress(EICAR, mtime=0),
        "gzip-two-members": gzip.compress(EICAR[:30], mtime=0) + gzip.compress(EICAR[30:] + CLEAN, mtime=0),
        "tar-gz-two-members": gzip.compress(tar_bytes(two, tarfile.GNU_FORMAT)[:1300], mtime=0) +
                              gzip.compress(tar_bytes(two, tarfile.GNU_FORMAT)[1300:], mtime=0),
        "mail-base64": message([TEXT_PART, attachment(EICAR)]),
        "mail-qp": message([TEXT_PART, attachment(EICAR, encoding="quoted-printable")]),
        "mail-uu": message([TEXT_PART, attachment(EICAR, encoding="x-uuencode")]),
        "mail-7bit": message([TEXT_PART, attachment(EICAR, encoding="7bit")]),
        "mail-nested": message([TEXT_PART, b"Content-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n--b2\r\n" +
                                TEXT_PART + b"--b2\r\n" + attachment(EICAR) + b"--b2--\r\n"]),
        "mail-forwarded": message([TEXT_PART, b"Content-Type: message/rfc822\r\n\r\n" + inner_message]),
        "mail-zip": message([TEXT_PART, attachment(inner_zip, "e.zip")]),
        # unzip finds an archive in the message's own bytes wherever it is.
        "mail-raw-zip": message([TEXT_PART], preamble=zip_bytes(two, zipfile.ZIP_STORED)),
        # A field far longer than any the module reads in front of the parts.
        "mail-long-field": message([TEXT_PART, attachment(EICAR)], first_fields=[b"X-Junk: " + b"j" * 70000]),
    }
    return out


# ---- mutations ----

SIGNATURES = [b"PK\x03\x04", b"PK\x01\x02", b"PK\x05\x06", b"PK\x06\x06", b"PK\x06\x07", b"PK\x07\x08",
              b"ustar", b"\x1f\x8b\x08", b"--b", b"Content-", b"boundary", b"begin "]
INTERESTING = [0, 1, 2, 0x7f, 0x80, 0xff, 0xffff, 0xfffe, 0x10000, 0xffffffff, 0x7fffffff]


def near_signature(rng, data):
    places = []
    for sig in SIGNATURES:
        at = data.find(sig)
        while at >= 0 and len(places) < 64:
            places.append(at)
            at = data.find(sig, at + 1)
    if not places:
        return rng.randrange(len(data)) if data else 0
    return min(len(data) - 1, max(0, rng.choice(places) + rng.randrange(-4, 48)))


def field(rng, data, at):
    width = rng.choice([1, 2, 4])
    value = rng.choice(INTERESTING) if rng.randrange(3) else rng.getrandbits(32)
    if rng.randrange(4) == 0:
        old = int.from_bytes(data[at:at + width].ljust(width, b"\0"), "little")
        value = old + rng.choice([-1, 1, -16, 16, 512, -512])
    return data[:at] + (value % (1 << (8 * width))).to_bytes(width, "little") + data[at + width:]


def line_mutation(rng, data):
    lines = data.split(b"\n")
    i = rng.randrange(len(lines))
    choice = rng.randrange(13)
    if choice == 0:
        del lines[i]
        return b"\n".join(lines), "delete line"
    if choice == 1:
        lines.insert(i, lines[i])
        return b"\n".join(lines), "duplicate line"
    if choice == 2:
        j = rng.randrange(len(lines))
        lines[i], lines[j] = lines[j], lines[i]
        return b"\n".join(lines), "swap lines"
    if choice == 3:
        lines[i] = lines[i].upper() if rng.randrange(2) else lines[i].lower()
        return b"\n".join(lines), "change case"
    if choice == 4:
        header = rng.choice([b"Content-Type: text/plain\r", b"Content-Transfer-Encoding: 7bit\r",
                             b"Content-Type: multipart/mixed; boundary=zz\r",
                             b"Content-Disposition: inline\r", b"X-Filler: " + b"f" * rng.randrange(3000) + b"\r"])
        lines.insert(i, header)
        return b"\n".join(lines), "insert header"
    if choice == 5:
        lines[i] = b" " + lines[i]
        return b"\n".join(lines), "fold line"
    if choice == 6:
        lines[i] = lines[i].replace(b"\r", b"")
        return b"\n".join(lines), "strip CR"
    if choice == 7:
        at = rng.randrange(len(lines[i]) + 1)
        lines[i] = lines[i][:at] + rng.choice([b" ", b"\t", b";", b"\"", b"=", b"--", b"\r\n "]) + lines[i][at:]
        return b"\n".join(lines), "insert character"
    if choice == 8:
        lines[i] = lines[i].replace(b"base64", rng.choice([b"quoted-printable", b"x-uuencode", b"7bit", b"BASE64"]))
        return b"\n".join(lines), "change encoding"
    if choice == 9:
        lines[i] = lines[i] + b"; x-param=\"" + b"v" * rng.randrange(100, 2500) + b"\""
        return b"\n".join(lines), "long parameter"
    if choice == 10 and b":" in lines[i]:
        at = lines[i].index(b":")
        lines[i] = lines[i][:at] + rng.choice([b" ", b"\t", b"  "]) + lines[i][at:]
        return b"\n".join(lines), "blank before the colon"
    if choice == 11:
        lines[i] = rng.choice([b"--b1", b"--inner", b"--b2"]) + rng.choice([b"x", b"--x", b"-", b" x", b"==", b""]) + \
            lines[i]
        return b"\n".join(lines), "line that begins like a delimiter"
    del lines[i:]
    return b"\n".join(lines), "cut at line"


def mutate(rng, data):
    if not data:
        return data, "empty"
    kind = rng.randrange(13)
    n = len(data)
    at = rng.randrange(n)
    if kind == 0:
        out = bytearray(data)
        for _ in range(rng.randrange(1, 5)):
            out[rng.randrange(n)] ^= 1 << rng.randrange(8)
        return bytes(out), "flip bits"
    if kind == 1:
        out = bytearray(data)
        out[at] = rng.choice([0, 0xff, rng.randrange(256)])
        return bytes(out), "set byte"
    if kind == 2:
        return data[:at] + rng.randbytes(rng.randrange(1, 17)) + data[at:], "insert bytes"
    if kind == 3:
        return data[:at] + data[at + rng.randrange(1, 65):], "delete bytes"
    if kind == 4:
        return data[:at], "truncate"
    if kind == 5:
        junk = rng.choice([b"x", rng.randbytes(rng.randrange(1, 600)), b"MZ" + bytes(510), b"PK\x07\x08"])
        return junk + data, "prepend"
    if kind == 6:
        return data + rng.randbytes(rng.randrange(1, 600)), "append"
    if kind == 7:
        length = rng.randrange(1, 200)
        return data[:at] + data[at:at + length] + data[at:], "duplicate range"
    if kind in (8, 9, 10):
        at = near_signature(rng, data)
        return field(rng, data, at), "field near a signature"
    if kind == 11 and re.match(rb"[\x21-\x39\x3b-\x7e]+:", data):
        return line_mutation(rng, data)
    out = data
    for _ in range(rng.randrange(2, 4)):
        out, _ = mutate(rng, out)
    return out, "several"


# ---- what common tools extract ----

def read_some(stream):
    got = b""
    try:
        while len(got) < READ_LIMIT:
            chunk = stream.read(65536)
            if not chunk:
                break
            got += chunk
    except Exception:
        pass
    return got


def zipfile_blobs(data):
    try:
        z = zipfile.ZipFile(io.BytesIO(data))
        infos = z.infolist()
    except Exception:
        return []
    out = []
    for info in infos[:64]:
        try:
            with z.open(info) as entry:
                out.append(read_some(entry))
        except Exception:
            pass
    return out


def program_blobs(command, data, scratch, from_pipe=False):
    """The files a program extracts from the data into a folder of its own
    (it runs there, with the archive's path as its last argument, or the
    data through a pipe on its standard input)."""
    folder = tempfile.mkdtemp(dir=scratch)
    path = os.path.join(folder, "a.bin")
    with open(path, "wb") as f:
        f.write(data)
    out_folder = os.path.join(folder, "out")
    os.mkdir(out_folder)
    try:
        if from_pipe:
            subprocess.run(command, cwd=out_folder, input=data, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=20)
        else:
            subprocess.run(command + [path], cwd=out_folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=20)
    except (subprocess.TimeoutExpired, FileNotFoundError):
        pass
    out = []
    for root, _, files in os.walk(out_folder):
        for name in files:
            try:
                with open(os.path.join(root, name), "rb") as f:
                    out.append(f.read(READ_LIMIT))
            except OSError:
                pass
    shutil.rmtree(folder, ignore_errors=True)
    return out


def program_readers(data, as_tar):
    """(command, from_pipe) of the programs that read the data: unzip; bsdtar;
    7-Zip, which reads local entries in front of the first one a ZIP's
    directory describes; the readers that stream a ZIP from a pipe by its
    local headers, bsdtar and busybox unzip; and, of a TAR, unar, which
    extracts a GNU long link name that no header follows as a file."""
    readers = [(["bsdtar", "-xf"], False)]
    if b"PK" in data:
        readers += [(["unzip", "-qq", "-o", "-P", "x"], False), (["7z", "x", "-y", "-aou", "-bd", "-pX", "-o."], False),
                    (["bsdtar", "-xf", "-"], True), (["busybox", "unzip", "-o", "-q", "-"], True)]
    if as_tar:
        readers.append((["unar", "-q", "-r", "-D", "-p", "X", "-o", "."], False))
    return readers


def program_reader_blobs(data, scratch, as_tar):
    """What the programs extract, run side by side."""
    with concurrent.futures.ThreadPoolExecutor(len(program_readers(data, as_tar))) as pool:
        found = pool.map(lambda reader: program_blobs(reader[0], data, scratch, reader[1]),
                         program_readers(data, as_tar))
        return [blob for blobs in found for blob in blobs]


def tarfile_blobs(data):
    out = []
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:") as t:
            for member in t:
                if len(out) >= 64:
                    break
                if member.isfile():
                    entry = t.extractfile(member)
                    if entry is not None:
                        out.append(read_some(entry))
    except Exception:
        pass
    return out


def gzip_blobs(data):
    """What gzip -d writes: every member, one after the other, in one file.
    Python's gzip.decompress gives that or fails on bytes after the last
    member, which gzip -d ignores: the members are also read one at a time
    and joined as far as they decompress."""
    out = []
    try:
        out.append(gzip.decompress(data)[:READ_LIMIT])
    except Exception:
        pass
    joined = b""
    while data[:2] == b"\x1f\x8b" and len(joined) < READ_LIMIT:
        d = zlib.decompressobj(31)
        try:
            joined += d.decompress(data, READ_LIMIT - len(joined))
        except zlib.error:
            break
        if not d.eof:
            break
        data = d.unused_data
    if joined and joined not in out:
        out.append(joined)
    return out


def email_blobs(data):
    try:
        parsed = email.message_from_bytes(data, policy=email.policy.compat32)
        out = []
        for part in parsed.walk():
            if part.is_multipart() or part.get_content_maintype() == "message":
                continue
            payload = part.get_payload(decode=True)
            if payload:
                out.append(payload)
        return out
    except Exception:
        return []


def obsolete_field_view(data):
    """The message as readers that accept blanks before a field's colon
    (RFC 5322's obsolete syntax) read it."""
    return re.sub(rb"(?m)^([\x21-\x39\x3b-\x7e]+)[ \t]+:", rb"\1:", data)


def delimiter_prefix_view(data):
    """The message as readers that take a line beginning with a delimiter
    for one read it."""
    for boundary in set(re.findall(rb'boundary="?([^";\r\n]+)', data)):
        data = re.sub(rb"(?m)^(--" + re.escape(boundary) + rb"(?:--)?)[^\r\n]*", rb"\1", data)
    return data


def extractable(data, scratch, depth=0, as_mail=False, as_tar=False):
    """Whether a tool extracts a file beginning with EICAR from the data.
    A message is read as one at the top only (forwarded messages inside it
    are parts of it): a part's content is a file, not a message."""
    if data.startswith(EICAR):
        return True
    if depth >= DEPTH:
        return False
    blobs = zipfile_blobs(data) + tarfile_blobs(data) + gzip_blobs(data)
    if depth == 0:
        blobs += program_reader_blobs(data, scratch, as_tar)
    if as_mail and depth == 0:
        for view in (data, obsolete_field_view(data), delimiter_prefix_view(data)):
            blobs += email_blobs(view)
    return any(extractable(b, scratch, depth + 1) for b in blobs if b != data)


# Mutants whose readings run at once: each reading waits mostly on the
# programs it starts.
READING_PROCESSES = 4


def reading(job):
    """Whether a tool extracts EICAR from the mutant (its file, seed name and
    scratch folder)."""
    path, name, scratch = job
    with open(path, "rb") as f:
        data = f.read()
    return extractable(data, scratch, as_mail=name.startswith("mail"), as_tar=name.startswith("tar"))


def main(folder, count, seed):
    rng = random.Random(seed)
    os.makedirs(folder, exist_ok=True)
    scratch = tempfile.mkdtemp(dir=folder)
    all_seeds = seeds(scratch)
    names = sorted(all_seeds)
    mutants = []
    for n in range(count):
        name = names[n % len(names)]
        data, how = mutate(rng, all_seeds[name])
        path = os.path.join(folder, "%d.bin" % n)
        with open(path, "wb") as f:
            f.write(data)
        mutants.append((path, name, how))
    with concurrent.futures.ProcessPoolExecutor(READING_PROCESSES) as pool:
        found = list(pool.map(reading, [(path, name, scratch) for path, name, _ in mutants], chunksize=8))
    with open(os.path.join(folder, "expect.txt"), "w") as expect:
        for n, ((_, name, how), extracts) in enumerate(zip(mutants, found)):
            expect.write("%d %d %s %s\n" % (n, int(extracts), name, how))
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
