"""What more readers than Python's get out of a delivered message: the mail
unpackers reformime (maildrop), ripmime, mshow (mblaze), munpack (mpack)
and uudeview, GNU Mailutils' mail ("decode"), MHonArc, Python's email
package in both policies (and its get_content()), Node's mailparser
and postal-mime, Jakarta Mail, Perl's MIME::Parser (as it comes and with
extract_uuencode) and Email::MIME, Ruby's mail gem, PHP's mailparse and
GMime take the message apart, and every object they give is taken apart
again, as deep as DEPTH, by 7-Zip, unar, bsdtar (from the file and
streaming from a pipe), busybox unzip from a pipe, gzip, GNU tar, uudeview
(a text that holds an encoded block), and the ZIP readers of Node
(adm-zip, jszip, yauzl, unzipper's streaming Parse and its Open,
node-stream-zip), Java (ZipInputStream, ZipFile), Perl (Archive::Zip),
Ruby (rubyzip's Zip::File and Zip::InputStream) and PHP (ZipArchive).
With message_depth, an object that holds a header field is read as a
message again by the mail readers, as a user who saves an attachment and
opens it in a mail program does, that many times.

    objects(message) -> [(path, bytes)]   every object any of them gets
    eicar_readers(message) -> {path}      those that begin with EICAR
    eicar_readers_each(messages) -> [{path}]   of several messages at once
                                          (only: by the readers named)
    eicar_readers_by_copy(relay, subjects)      of the copies the relay got
    file_objects(data), file_eicar_readers(data)   the same for a file
    ..._each(...)                         of several at once

A path names the readers that led to the object, "ripmime > 7z >
bsdtar-pipe"; " | " stands where an object was read as a message again.
Every program runs in a private temporary folder with a time limit, and
reads no more than OBJECT_LIMIT bytes of each object; objects with the same
bytes are taken apart once by each reader. The Node, Java, Perl, Ruby, PHP
and GMime readers each read all the objects of a level in one process. A
reader that refuses a file gives nothing: the question is only what a
reader can get, never whether it likes the file. Before its first reading,
each reader shows that it gets EICAR out of a plain case (an attached file,
a plain archive, a uuencoded text), so that a reader that is missing or
broken fails the test instead of passing it. reformime -x crashes on some
messages: its sections are read with -i and -s N -e instead."""
import base64
import binascii
import concurrent.futures
import email
import email.policy
import gzip
import hashlib
import io
import os
import queue
import re
import shutil
import signal
import subprocess
import tarfile
import tempfile
import threading
import unittest
import zipfile

from mail_checks import EICAR, copies_by_recipient, decoded_leaves

DEPTH = 4
TIME_LIMIT = 60  # seconds a program may take on one object
OBJECT_LIMIT = 64 << 20
OBJECT_COUNT_LIMIT = 2000
WORKERS = 4  # programs run at once

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "readers")
# Where the build put the Node modules of readers/package-lock.json and
# the compiled Java readers (readers/prepare).
INSTALLED = os.path.join(os.environ.get("VESTRA_BUILD_DIR", os.path.join(HERE, "..", "..", "build", "normal")),
                         "tests", "e2e", "readers")
JAVA_CLASS_PATH = ":".join([os.path.join(INSTALLED, "classes"), "/usr/share/java/jakarta-mail.jar",
                            "/usr/share/java/jakarta-activation.jar"])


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
        for name in sorted(files):
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            os.chmod(path, 0o600)
            with open(path, "rb") as f:
                found.append(f.read(OBJECT_LIMIT))
    return found


def _each(read, items):
    """read(item) for every item, side by side."""
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        return list(pool.map(read, items))


# Readers of one object at a time: read(data) -> [bytes] (a mail reader
# gets the message, an archive reader the file).

def _extracting(command, stdin=False):
    """A reader that writes files into its working folder: the file's path
    ends the command, or the bytes go in through a pipe."""
    def read(data):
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
    return read


def _to_stdout(command):
    def read(data):
        out = _run(command, tempfile.gettempdir(), data)
        return [out] if out else []
    return read


def _in_message_folder(read_message):
    """A mail reader read(message, folder) that needs a folder of its own."""
    def read(data):
        with tempfile.TemporaryDirectory(prefix="other-readers-") as folder:
            return read_message(data, folder)
    return read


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


# GNU Mailutils' mail decodes every part of an mbox with "decode": a box of
# "|" lines names each part, then come its header, an empty line and its
# body decoded, up to the next box.
_MAILUTILS_BOX = re.compile(rb"\+-{20,}\+\n(?:\|[^\n]*\n)+\+-{20,}\+\n")
_MAILUTILS_HELD = re.compile(rb"Held [0-9]+ messages? in [^\n]*\n?\Z")


def _mailutils(message, folder):
    path = os.path.join(folder, "mbox")
    with open(path, "wb") as f:
        f.write(b"From sender@example.org Thu Jan  1 00:00:00 2026\n" + message.replace(b"\r\n", b"\n") + b"\n")
    out = _run(["mail.mailutils", "-N", "-n", "-f", path], folder, b"decode\nquit\n")
    parts = []
    for chunk in _MAILUTILS_BOX.split(out)[1:]:
        body = _MAILUTILS_HELD.sub(b"", chunk).partition(b"\n\n")[2]
        if body:
            parts.append(body)
    return parts


def _python(policy):
    def read(message):
        try:
            return [f for _, files in decoded_leaves(message, policy) for f in files]
        except Exception:  # a message it cannot take apart gives nothing
            return []
    return read


def _python_content(message):
    """Python's get_content() of each leaf (the default policy): a text
    converted from its charset, written out as UTF-8."""
    found = []
    try:
        for part in email.message_from_bytes(message, policy=email.policy.default).walk():
            if part.is_multipart():
                continue
            try:
                content = part.get_content()
            except Exception:  # a part it cannot read gives nothing
                continue
            if isinstance(content, str):
                content = content.encode("utf-8", "surrogatepass")
            if isinstance(content, bytes):
                found.append(content)
    except Exception:
        pass
    return found


# Readers of many objects in one process: the command's last argument is a
# list of "input<TAB>output folder" lines; it prints each object's number
# once it is done with it.

def _listed(command, datas):
    """[[bytes]] the command gets out of each of the datas. Past an object
    it dies or hangs on (TIME_LIMIT without a word), it starts again behind
    that object."""
    with tempfile.TemporaryDirectory(prefix="other-readers-") as folder:
        outs = []
        for n, data in enumerate(datas):
            with open(os.path.join(folder, "in-%d" % n), "wb") as f:
                f.write(data)
            outs.append(os.path.join(folder, "out-%d" % n))
            os.mkdir(outs[-1])
        start = 0
        while start < len(datas):
            listing = os.path.join(folder, "list-%d" % start)
            with open(listing, "w") as f:
                f.writelines("%s\t%s\n" % (os.path.join(folder, "in-%d" % n), outs[n]) for n in range(start, len(datas)))
            start += _done_count(command + [listing], folder)
            start += 1  # the object it stopped on gives what it wrote so far
        return [_files_under(out) for out in outs]


def _done_count(command, folder):
    """How many objects of its list the command got through."""
    try:
        # A group of its own, so that what it started goes with it.
        process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=folder),
                                   start_new_session=True)
    except OSError:
        return 0
    lines = queue.Queue()

    def pump():
        with process.stdout:
            for line in process.stdout:
                lines.put(line)
        lines.put(None)

    pumping = threading.Thread(target=pump, daemon=True)
    pumping.start()
    done = 0
    try:
        while lines.get(timeout=TIME_LIMIT) is not None:
            done += 1
    except queue.Empty:
        pass
    try:
        os.killpg(process.pid, signal.SIGKILL)  # hung, or left something behind
    except ProcessLookupError:
        pass
    process.wait()
    pumping.join()
    return done


class _Listed:
    """A reader whose one process reads many objects."""

    def __init__(self, command):
        self.command = command

    def read_many(self, datas):
        return _listed(self.command, datas)


def _node(reader):
    return _Listed(["node", os.path.join(SCRIPTS, "node_readers.js"), os.path.join(INSTALLED, "node_modules"), reader])


def _java(reader):
    return _Listed(["java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-Xmx512m", "-Xss16m", "-cp",
                    JAVA_CLASS_PATH, "JavaReaders", reader])


def _perl(reader):
    return _Listed(["perl", os.path.join(SCRIPTS, "perl_readers.pl"), reader])


def _ruby(reader):
    return _Listed(["ruby", os.path.join(SCRIPTS, "ruby_readers.rb"), reader])


def _php(reader):
    return _Listed(["php", os.path.join(SCRIPTS, "php_readers.php"), reader])


# GMime's bindings are Debian's, for Debian's Python.
GMIME = _Listed(["/usr/bin/python3", os.path.join(SCRIPTS, "gmime_readers.py"), "gmime"])
UUDEVIEW = ["uudeview", "-i", "-a", "-m", "-q", "-n", "-p", "."]


# A reader is a function of one object, or a _Listed.
MAIL_READERS = {
    "reformime": _in_message_folder(_reformime),
    "ripmime": _in_message_folder(_in_folder(["ripmime", "-i", "{message}", "-d", "{out}"])),
    "mshow": _in_message_folder(_mshow),
    "munpack": _in_message_folder(_in_folder(["munpack", "-q", "-f", "-t", "-C", "{out}", "{message}"])),
    "email compat32": _python(email.policy.compat32),
    "email default": _python(email.policy.default),
    "email get_content": _python_content,
    "mailparser": _node("mailparser"),
    "postal-mime": _node("postal-mime"),
    "jakarta-mail": _java("jakarta-mail"),
    "MIME::Parser": _perl("mime-parser"),
    "MIME::Parser uu": _perl("mime-parser-uu"),
    "Email::MIME": _perl("email-mime"),
    "ruby-mail": _ruby("mail"),
    "mailparse": _php("mailparse"),
    "GMime": GMIME,
    "uudeview": _in_message_folder(_in_folder(UUDEVIEW[:-1] + ["{out}", "{message}"])),
    "mailutils": _in_message_folder(_mailutils),
    # MHonArc writes the attachments of the message it turns into a page
    # into its working folder (the page goes to its standard output).
    "MHonArc": _in_message_folder(_in_folder(["mhonarc", "-single", "{message}"])),
}

ARCHIVE_READERS = {
    "7z": _extracting(["7z", "x", "-y", "-aou", "-bd", "-pX", "-o."]),
    "unar": _extracting(["unar", "-q", "-r", "-D", "-p", "X", "-o", "."]),
    "bsdtar": _extracting(["bsdtar", "-xf"]),
    "bsdtar-pipe": _extracting(["bsdtar", "-xf", "-"], stdin=True),
    "busybox-unzip-pipe": _extracting(["busybox", "unzip", "-o", "-q", "-"], stdin=True),
    "gzip": _to_stdout(["gzip", "-dc"]),
    "tar": _extracting(["tar", "-i", "-xf"]),
    "adm-zip": _node("adm-zip"),
    "jszip": _node("jszip"),
    "yauzl": _node("yauzl"),
    "unzipper-parse": _node("unzipper-parse"),
    "unzipper-open": _node("unzipper-open"),
    "node-stream-zip": _node("node-stream-zip"),
    "ZipInputStream": _java("zip-input-stream"),
    "ZipFile": _java("zip-file"),
    "Archive::Zip": _perl("archive-zip"),
    "rubyzip": _ruby("rubyzip"),
    "rubyzip-stream": _ruby("rubyzip-stream"),
    "ZipArchive": _php("ziparchive"),
    "uudeview-file": _extracting(UUDEVIEW),
}

# Readers of ZIP alone: a ZIP has its "PK" signatures, which an object
# without them cannot hold.
ZIP_ONLY = ("busybox-unzip-pipe", "adm-zip", "jszip", "yauzl", "unzipper-parse", "unzipper-open", "node-stream-zip",
            "ZipInputStream", "ZipFile", "Archive::Zip", "rubyzip", "rubyzip-stream", "ZipArchive")
# Readers that need bytes printable text never holds: a gzip member's
# header, a ZIP local header (the 7-Zip, unar, bsdtar and tar readings of
# text, uuencoded, BinHex or a TAR header of digits and names, stay).
BINARY_ONLY = ("gzip",) + ZIP_ONLY


def _text(data):
    """Printable lines alone: no gzip member, no ZIP local header."""
    return not data.translate(None, bytes(range(0x20, 0x7f)) + b"\t\n\r")


# What uudeview looks for in a file: the first line of a uuencoded,
# xxencoded, yEnc or BinHex block, or a MIME part's encoding.
ENCODED_BLOCK = re.compile(rb"(?i)begin|binhex|content-transfer-encoding")


def _reads(reader, data):
    """Whether the archive reader is worth running on the object."""
    if reader in BINARY_ONLY and _text(data):
        return False
    if reader == "uudeview-file":
        return ENCODED_BLOCK.search(data) is not None
    return reader not in ZIP_ONLY or b"PK" in data


# A header field near an object's start, behind whatever a mail reader
# skips (a stub, junk, a blank line, markup).
HEADER_FIELD = re.compile(rb"(?mi)^(content-[a-z-]+|mime-version|from|to|subject|date|message-id|received)[ \t]*:")


def _holds_message(data):
    return HEADER_FIELD.search(data[:1 << 16]) is not None


# What each reader got out of each object (by its SHA-256) in this
# process: the same parts come back in many delivered copies.
_read_before = {}
_lock = threading.Lock()


def _read_all(jobs):
    """{(reader, digest): [bytes]} for the jobs {reader: {digest: data}},
    each reader reading its objects in one call, the readers side by side."""
    found = {}
    todo = []
    with _lock:
        for reader, datas in jobs.items():
            missing = {}
            for digest, data in datas.items():
                if (reader, digest) in _read_before:
                    found[reader, digest] = _read_before[reader, digest]
                else:
                    missing[digest] = data
            if missing:
                todo.append((reader, missing))

    # One task for each object of a reader that reads one at a time, one
    # for all the objects of a reader that reads many; the long ones first.
    tasks = []
    for reader, datas in todo:
        read = MAIL_READERS.get(reader) or ARCHIVE_READERS[reader]
        if isinstance(read, _Listed):
            tasks.insert(0, (reader, list(datas), lambda read=read, datas=datas: read.read_many(list(datas.values()))))
        else:
            tasks += [(reader, [digest], lambda read=read, data=data: [read(data)])
                      for digest, data in datas.items()]
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        results = list(pool.map(lambda task: task[2](), tasks))
    with _lock:
        for (reader, digests, _), extracted in zip(tasks, results):
            for digest, files in zip(digests, extracted):
                _read_before[reader, digest] = found[reader, digest] = files
    return found


def _unpack(roots, message_depth, only=None):
    """[(path, bytes)] of every object the readers get out of each root
    (path, bytes, read as a message): mail readers for a message, archive
    readers for each object, DEPTH levels deep below each mail reading.
    only: the names of the readers that take part (None: all)."""
    _prove_readers()
    mail_readers = [reader for reader in MAIL_READERS if only is None or reader in only]
    archive_readers = [reader for reader in ARCHIVE_READERS if only is None or reader in only]
    found = [[] for _ in roots]
    # (root, path, data, read as a message, archive levels, message levels)
    level = [(n, path, data, as_message, 0, 0) for n, (path, data, as_message) in enumerate(roots)]
    seen = [set() for _ in roots]
    while level:
        jobs = {}
        wanted = []
        for root, path, data, as_message, depth, messages in level:
            digest = hashlib.sha256(data).digest()
            if not data or data.startswith(EICAR) or (digest, as_message) in seen[root]:
                continue
            if len(found[root]) >= OBJECT_COUNT_LIMIT:
                continue
            seen[root].add((digest, as_message))
            readers = []
            if as_message or messages < message_depth and _holds_message(data):
                readers += [(reader, "" if as_message else " | ", 0, messages + (not as_message))
                            for reader in mail_readers]
            if not as_message and depth < DEPTH:
                readers += [(reader, " > ", depth + 1, messages) for reader in archive_readers
                            if _reads(reader, data)]
            for reader, joint, inner_depth, inner_messages in readers:
                jobs.setdefault(reader, {})[digest] = data
                wanted.append((root, path, data, digest, reader, joint, inner_depth, inner_messages))
        got = _read_all(jobs)
        level = []
        for root, path, data, digest, reader, joint, depth, messages in wanted:
            for inner in got[reader, digest]:
                if inner != data:
                    item = (root, path + joint + reader, inner, False, depth, messages)
                    found[root].append(item[1:3])
                    level.append(item)
    return found


def objects_each(messages, message_depth=0, only=None):
    """objects of each message, read all at once (by the readers named in
    only, when given)."""
    return _unpack([("", message, True) for message in messages], message_depth, only)


def objects(message, message_depth=0):
    """(path, bytes) of every object the readers get out of the message."""
    return objects_each([message], message_depth)[0]


def file_objects_each(datas, message_depth=0):
    """(path, bytes) of every object the readers get out of each file (the
    file itself first, as "file")."""
    return [[("file", data)] + [("file" + path, inner) for path, inner in found]
            for data, found in zip(datas, _unpack([("", data, False) for data in datas], message_depth))]


def file_objects(data, message_depth=0):
    return file_objects_each([data], message_depth)[0]


def eicar_readers(message, message_depth=0):
    """The paths of the readers that get an object beginning with EICAR."""
    return eicar_readers_each([message], message_depth)[0]


def eicar_readers_each(messages, message_depth=0, only=None):
    """eicar_readers of each message (of the readers named in only, when
    given)."""
    return [{path for path, data in found if data.startswith(EICAR)}
            for found in objects_each(messages, message_depth, only)]


def eicar_readers_by_copy(relay, subjects, message_depth=0):
    """{(subject, recipient): eicar_readers} of every copy of the sender's
    messages with those subjects that reached the relay, read together."""
    delivered = [(subject, recipient, copy) for subject in subjects
                 for recipient, copy in copies_by_recipient(relay, subject).items()]
    found = eicar_readers_each([copy for _, _, copy in delivered], message_depth)
    return {(subject, recipient): readers for (subject, recipient, _), readers in zip(delivered, found)}


def file_eicar_readers_each(datas, message_depth=0):
    """The same for files read by the archive readers (and, with
    message_depth, by the mail readers where they hold a header field)."""
    return [{path for path, inner in found if inner.startswith(EICAR)}
            for found in file_objects_each(datas, message_depth)]


def file_eicar_readers(data, message_depth=0):
    return file_eicar_readers_each([data], message_depth)[0]


# The plain cases every reader must get EICAR out of.

def _plain_message():
    encoded = base64.encodebytes(EICAR).replace(b"\n", b"\r\n")
    return (b"From: alice@example.org\r\nSubject: plain\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
            b"See the attachment.\r\n--B\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n"
            b"Content-Disposition: attachment; filename=\"eicar.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            encoded + b"--B--\r\n")


def _plain_archives():
    """{reader: plain archive} for each archive reader."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("eicar.com", EICAR)
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w") as t:
        info = tarfile.TarInfo("eicar.com")
        info.size = len(EICAR)
        t.addfile(info, io.BytesIO(EICAR))
    # uudeview takes a file of a few lines for no encoded text: a letter
    # around the block.
    uuencoded = (b"See the file below.\n" * 20 + b"begin 644 eicar.com\n" +
                 b"".join(binascii.b2a_uu(EICAR[i:i + 45], backtick=True) for i in range(0, len(EICAR), 45)) +
                 b"`\nend\n")
    plain = {"gzip": gzip.compress(EICAR, mtime=0), "tar": tar.getvalue(), "uudeview-file": uuencoded}
    return {reader: plain.get(reader, out.getvalue()) for reader in ARCHIVE_READERS}


_proven = []
# Readers a machine outside CI may lack: their tests skip there, naming
# them, and fail in CI.
OPTIONAL_PROGRAMS = {"mailutils": "mail.mailutils", "MHonArc": "mhonarc"}


def _prove_readers():
    """Fails unless every reader gets EICAR out of its plain case."""
    with _lock:
        if _proven:
            return
    message = _plain_message()
    digest = hashlib.sha256(message).digest()
    jobs = {reader: {digest: message} for reader in MAIL_READERS}
    archives = _plain_archives()
    for reader, data in archives.items():
        jobs[reader] = {hashlib.sha256(data).digest(): data}
    got = _read_all(jobs)
    blind = sorted(reader for (reader, _), extracted in got.items()
                   if not any(f.startswith(EICAR) for f in extracted))
    missing = [reader for reader in blind if reader in OPTIONAL_PROGRAMS and not shutil.which(OPTIONAL_PROGRAMS[reader])]
    if missing and os.environ.get("CI") != "true":
        raise unittest.SkipTest("readers not installed: %s (scripts/deps test installs them; CI fails without them)"
                                % ", ".join(missing))
    if blind:
        raise AssertionError("no EICAR out of a plain case for: %s (scripts/deps test installs the Debian readers, "
                             "the build the Node and Java ones into %s)" % (", ".join(blind), INSTALLED))
    with _lock:
        _proven.append(True)


if __name__ == "__main__":
    import sys
    for name in sys.argv[1:]:
        with open(name, "rb") as f:
            print(name, sorted(eicar_readers(f.read(), 1)) or "no reader gets EICAR")
    if len(sys.argv) < 2:
        sys.exit("usage: other_readers.py MESSAGE...")
