#!/usr/bin/env python3
"""Archives for the bundled-bases tests, made by Python's zipfile and zlib.

  make_archives.py zip OUT [--stored|--bzip2|--lzma] [--descriptors] [--zip64] NAME=FILE...
      entries from files; --descriptors writes to an unseekable stream, so
      every entry has a data descriptor; --zip64 gives every local header
      ZIP64 sizes
  make_archives.py tar OUT FORMAT [--gzip] NAME=FILE...
      a tar archive of Python's tarfile in FORMAT (ustar, gnu or pax),
      gzipped with --gzip
  make_archives.py many OUT COUNT LAST_NAME=FILE
      COUNT tiny entries, then the given one
  make_archives.py bomb OUT
      a ZIP holding a ZIP holding 32 MB of zeros, deflated
  make_archives.py random FOLDER COUNT SEED
      FOLDER/N.zip with random entries (sizes, contents, levels, methods) and
      FOLDER/N/ with Python's extraction of it
"""
import gzip
import io
import os
import random
import sys
import tarfile
import zipfile


class Unseekable(io.RawIOBase):
    def __init__(self, target):
        self.target = target

    def writable(self):
        return True

    def write(self, data):
        self.target.write(data)
        return len(data)


def entries_of(args):
    for arg in args:
        name, path = arg.split("=", 1)
        with open(path, "rb") as f:
            yield name, f.read()


DATE_TIME = (2026, 12, 14, 0, 0, 0)


def write_zip(f, entries, method=zipfile.ZIP_DEFLATED, descriptors=False, zip64=False):
    """A ZIP of (name, data) entries into the file object f, the same bytes
    every time; with descriptors it is written as to a stream, every entry
    with a data descriptor; with zip64 every local header has ZIP64 sizes."""
    target = Unseekable(f) if descriptors else f
    with zipfile.ZipFile(target, "w", method) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, DATE_TIME)
            info.compress_type = method
            if descriptors or zip64:
                with z.open(info, "w", force_zip64=zip64) as entry:
                    entry.write(data)
            else:
                z.writestr(info, data)


def write_tar(f, entries, form, gzipped=False):
    """A tar of (name, data) entries in the tarfile format `form` into the
    file object f, the same bytes every time, gzipped when asked."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=form) as t:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1700000000
            t.addfile(info, io.BytesIO(data))
    f.write(gzip.compress(out.getvalue(), mtime=0) if gzipped else out.getvalue())


def make_zip(out, args):
    method = zipfile.ZIP_STORED if "--stored" in args else zipfile.ZIP_DEFLATED
    if "--bzip2" in args:
        method = zipfile.ZIP_BZIP2
    if "--lzma" in args:
        method = zipfile.ZIP_LZMA
    with open(out, "wb") as f:
        write_zip(f, entries_of(a for a in args if not a.startswith("--")), method, "--descriptors" in args,
                  "--zip64" in args)


def make_tar(out, form, args):
    formats = {"ustar": tarfile.USTAR_FORMAT, "gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT}
    with open(out, "wb") as f:
        write_tar(f, entries_of(a for a in args if not a.startswith("--")), formats[form], "--gzip" in args)


def make_many(out, count, last):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(count):
            z.writestr("tiny/%05d.txt" % i, b"%d\n" % i)
        for name, data in entries_of([last]):
            z.writestr(name, data)


def make_bomb(out):
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("zeros.bin", bytes(32 << 20))
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("inner.zip", inner.getvalue())


def random_content(rng):
    kind = rng.randrange(4)
    size = rng.choice([0, 1, rng.randrange(2, 300), rng.randrange(300, 70000), rng.randrange(70000, 400000)])
    if kind == 0:
        return rng.randbytes(size)
    if kind == 1:
        words = [b"alpha", b"beta", b"gamma", b"delta ", b"\n", b"epsilon", b"zeta\r\n"]
        return b"".join(rng.choice(words) for _ in range(size // 4))[:size]
    if kind == 2:
        return bytes(rng.randrange(4) for _ in range(size))
    return bytes([rng.randrange(256)]) * size


def make_random(folder, count, seed):
    rng = random.Random(seed)
    os.makedirs(folder, exist_ok=True)
    for n in range(count):
        path = os.path.join(folder, "%d.zip" % n)
        with zipfile.ZipFile(path, "w") as z:
            for e in range(rng.randrange(1, 6)):
                name = "dir%d/file%d.bin" % (rng.randrange(3), e) if rng.randrange(2) else "file%d.bin" % e
                method = rng.choice([zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_DEFLATED])
                level = rng.randrange(0, 10)
                z.writestr(zipfile.ZipInfo(name), random_content(rng), compress_type=method, compresslevel=level)
        with zipfile.ZipFile(path) as z:
            z.extractall(os.path.join(folder, str(n)))


def main(argv):
    command = argv[1]
    if command == "zip":
        make_zip(argv[2], argv[3:])
    elif command == "tar":
        make_tar(argv[2], argv[3], argv[4:])
    elif command == "many":
        make_many(argv[2], int(argv[3]), argv[4])
    elif command == "bomb":
        make_bomb(argv[2])
    elif command == "random":
        make_random(argv[2], int(argv[3]), int(argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
