"""What more readers than Python's get out of a delivered message: the mail
unpackers reformime (maildrop), ripmime, mshow (mblaze) and munpack (mpack)
and Python's email package in both policies take the message apart, and
every object they give is taken apart again, as deep as DEPTH, by 7-Zip,
unar, bsdtar (from the file and streaming from a pipe), busybox unzip from
a pipe, gzip and GNU tar.

    objects(message) -> [(path, bytes)]   every object any of them gets
    eicar_readers(message) -> {path}      those that begin with EICAR
    eicar_readers_each(messages) -> [{path}]   of several messages side by side
    eicar_readers_by_copy(relay, subjects)      of the copies the relay got
    file_objects(data), file_eicar_readers(data)   the same for a file

A path names the readers that led to the object, "ripmime > 7z > bsdtar-pipe".
Every program runs in a private temporary folder with a time limit, and
reads no more than OBJECT_LIMIT bytes of each object; objects with the same
bytes are taken apart once. A reader that refuses a file gives nothing: the
question is only what a reader can get, never whether it likes the file.
reformime -x crashes on some messages: its sections are read with -i and
-s N -e instead."""
import concurrent.futures
import email
import email.policy
import hashlib
import os
import re
import subprocess
import tempfile
import threading

from mail_checks import EICAR, copies_by_recipient, decoded_leaves

DEPTH = 4
TIME_LIMIT = 60  # seconds a program may take on one object
OBJECT_LIMIT = 64 << 20
OBJECT_COUNT_LIMIT = 2000
WORKERS = 4  # programs run at once for one object
OBJECTS_AT_ONCE = 2


def _run(command, folder, data=None):
    """Runs the command in the folder (its standard input the data, through
    a pipe, or nothing); its standard output, or b"" when it failed to run
    to its end."""
    try:
        done = subprocess.run(command, cwd=folder, input=data, stdin=None if data is not None else subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=TIME_LIMIT,
                              env=dict(os.environ, MBLAZE=folder, HOME=folder))
        return done.stdout
    except (subprocess.TimeoutExpired, OSError):
        return b""


def _files_under(folder):
    """The bytes of every regular file under the folder (links not followed)."""
    found = []
    for root, folders, files in os.walk(folder):
        for name in folders:
            os.chmod(os.path.join(root, name), 0o700)  # an archive's own modes must not hide its files
        for name in files:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            os.chmod(path, 0o600)
            with open(path, "rb") as f:
                found.append(f.read(OBJECT_LIMIT))
    return found


def _extracting(command, data, stdin=False):
    """A reader that writes files into its working folder: the file's path
    ends the command, or the bytes go in through a pipe."""
    with tempfile.TemporaryDirectory(prefix="other-readers-") as folder:
        path = os.path.join(folder, "object")
        out = os.path.join(folder, "out")
        os.mkdir(out)
        if stdin:
            _run(command, out, data)
        else:
            with open(path, "wb") as f:
                f.write(data)
            _run(command + [path], out)
        return _files_under(out)


def _to_stdout(command, data):
    out = _run(command, tempfile.gettempdir(), data)
    return [out] if out else []


ARCHIVE_READERS = {
    "7z": lambda data: _extracting(["7z", "x", "-y", "-aou", "-bd", "-pX", "-o."], data),
    "unar": lambda data: _extracting(["unar", "-q", "-r", "-D", "-p", "X", "-o", "."], data),
    "bsdtar": lambda data: _extracting(["bsdtar", "-xf"], data),
    "bsdtar-pipe": lambda data: _extracting(["bsdtar", "-xf", "-"], data, stdin=True),
    "busybox-unzip-pipe": lambda data: _extracting(["busybox", "unzip", "-o", "-q", "-"], data, stdin=True),
    "gzip": lambda data: _to_stdout(["gzip", "-dc"], data),
    "tar": lambda data: _extracting(["tar", "-i", "-xf"], data),
}


def _each(read, items):
    """read(item) for every item, side by side."""
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        return list(pool.map(read, items))


# Readers that need bytes printable text never holds: a gzip member's
# header, a ZIP local header (the 7-Zip, unar, bsdtar and tar readings of
# text, uuencoded, BinHex or a TAR header of digits and names, stay).
BINARY_ONLY = ("gzip", "busybox-unzip-pipe")


def _reformime(message, folder):
    sections = re.findall(rb"^section: ([0-9.]+)$", _run(["reformime", "-i"], folder, message), re.M)
    return _each(lambda section: _run(["reformime", "-s", section.decode(), "-e"], folder, message), sections)


def _mshow(message, folder):
    path = os.path.join(folder, "message.eml")
    with open(path, "wb") as f:
        f.write(message)
    numbers = re.findall(rb"^ *([0-9]+): ", _run(["mshow", "-t", path], folder), re.M)
    return _each(lambda n: _run(["mshow", "-O", path, n.decode()], folder), numbers)


def _in_folder(command):
    """A mail reader that writes the parts it finds into a folder."""
    def read(message, folder):
        path = os.path.join(folder, "message.eml")
        with open(path, "wb") as f:
            f.write(message)
        out = os.path.join(folder, "out")
        os.mkdir(out)
        _run([arg.replace("{message}", path).replace("{out}", out) for arg in command], out)
        return _files_under(out)
    return read


def _python(policy):
    def read(message, folder):
        try:
            return [f for _, files in decoded_leaves(message, policy) for f in files]
        except Exception:  # a message it cannot take apart gives nothing
            return []
    return read


MAIL_READERS = {
    "reformime": _reformime,
    "ripmime": _in_folder(["ripmime", "-i", "{message}", "-d", "{out}"]),
    "mshow": _mshow,
    "munpack": _in_folder(["munpack", "-q", "-f", "-t", "-C", "{out}", "{message}"]),
    "email compat32": _python(email.policy.compat32),
    "email default": _python(email.policy.default),
}


# What the archive readers got out of each object (by its SHA-256) in this
# process: the same parts come back in many delivered copies.
_taken_apart = {}
_lock = threading.Lock()


def _text(data):
    """Printable lines alone: no gzip member, no ZIP local header."""
    return not data.translate(None, bytes(range(0x20, 0x7f)) + b"\t\n\r")


def _take_apart(data):
    """[(reader, inner object)] of the archive readers on the object."""
    digest = hashlib.sha256(data).digest()
    with _lock:
        if digest in _taken_apart:
            return _taken_apart[digest]
    readers = [(reader, read) for reader, read in ARCHIVE_READERS.items()
               if not (_text(data) and reader in BINARY_ONLY)]
    found = [(reader, inner) for (reader, _), extracted in zip(readers, _each(lambda r: r[1](data), readers))
             for inner in extracted if inner != data]
    with _lock:
        _taken_apart[digest] = found
    return found


def _unpack(level):
    """The objects of the level and every object the archive readers get
    out of them, as deep as DEPTH."""
    found = []
    seen = set()
    for _ in range(DEPTH):
        found += level
        unique = {}
        for path, data in level:
            digest = hashlib.sha256(data).digest()
            if data and not data.startswith(EICAR) and digest not in seen:
                seen.add(digest)
                unique[digest] = (path, data)
        if len(found) >= OBJECT_COUNT_LIMIT:
            return found
        with concurrent.futures.ThreadPoolExecutor(OBJECTS_AT_ONCE) as pool:
            parts = list(pool.map(lambda item: (item[0], _take_apart(item[1])), unique.values()))
        level = [(path + " > " + reader, inner) for path, inner_found in parts for reader, inner in inner_found]
    return found + level


def objects(message):
    """(path, bytes) of every object the readers get out of the message."""
    with tempfile.TemporaryDirectory(prefix="other-readers-") as folder:
        def read(item):
            reader, read_message = item
            os.mkdir(os.path.join(folder, reader))
            return [(reader, data) for data in read_message(message, os.path.join(folder, reader))]
        level = [found for found_by_one in _each(read, MAIL_READERS.items()) for found in found_by_one]
    return _unpack(level)


def file_objects(data):
    """(path, bytes) of every object the archive readers get out of a file
    (the file itself first, as "file")."""
    return _unpack([("file", data)])

def eicar_readers(message):
    """The paths of the readers that get an object beginning with EICAR."""
    return {path for path, data in objects(message) if data.startswith(EICAR)}


def eicar_readers_each(messages):
    """eicar_readers of each message, a few at a time."""
    with concurrent.futures.ThreadPoolExecutor(OBJECTS_AT_ONCE) as pool:
        return list(pool.map(eicar_readers, messages))


def eicar_readers_by_copy(relay, subjects):
    """{(subject, recipient): eicar_readers} of every copy of the sender's
    messages with those subjects that reached the relay, read side by side."""
    delivered = [(subject, recipient, copy) for subject in subjects
                 for recipient, copy in copies_by_recipient(relay, subject).items()]
    found = eicar_readers_each([copy for _, _, copy in delivered])
    return {(subject, recipient): readers for (subject, recipient, _), readers in zip(delivered, found)}


def file_eicar_readers(data):
    """The same for a file read by the archive readers alone."""
    return {path for path, inner in file_objects(data) if inner.startswith(EICAR)}


if __name__ == "__main__":
    import sys
    for name in sys.argv[1:]:
        with open(name, "rb") as f:
            print(name, sorted(eicar_readers(f.read())) or "no reader gets EICAR")
    if len(sys.argv) < 2:
        sys.exit("usage: other_readers.py MESSAGE...")
