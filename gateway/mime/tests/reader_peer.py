#!/usr/bin/python3
"""Other mail readers' side of the quoted-printable cross-check.

  reader_peer.py DIR

For every NAME.qp in DIR (a quoted-printable body, CR LF line ends) it sends
a message holding that body as its one attachment through maildrop's
reformime, ripmime and mblaze's mshow (the message with CR LF line ends, as
it reached the next hop) and through mpack's munpack (with LF line ends, as
a mail store keeps it), and writes what each decoded: NAME.reformime,
NAME.ripmime, NAME.mshow, NAME.munpack. Exits 77 when a reader is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile

READERS = ("reformime", "ripmime", "mshow", "munpack")


def message(body):
    return (b"From: a@example.org\r\nTo: b@example.com\r\nSubject: qp\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
            b"Content-Type: application/octet-stream; name=\"e.bin\"\r\n"
            b"Content-Disposition: attachment; filename=\"e.bin\"\r\n"
            b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + body + b"\r\n--B--\r\n")


def extracted(command, folder, data, path):
    """Runs the command on the message in path; the attachment it saved."""
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run(command, cwd=folder, capture_output=True, timeout=60, check=False)
    saved = os.path.join(folder, "e.bin")
    with open(saved, "rb") as f:
        content = f.read()
    os.unlink(saved)
    return content


def readings(body, work):
    data = message(body)
    path = os.path.join(work, "m.eml")
    out = {"reformime": subprocess.run(["reformime", "-s", "1.1", "-e"], input=data, capture_output=True,
                                       timeout=60, check=False).stdout}
    out["ripmime"] = extracted(["ripmime", "-i", path, "-d", work], work, data, path)
    out["mshow"] = subprocess.run(["mshow", "-O", path, "2"], capture_output=True, timeout=60, check=False).stdout
    out["munpack"] = extracted(["munpack", "-q", "-C", work, path], work, data.replace(b"\r\n", b"\n"), path)
    return out


def main(directory):
    if any(shutil.which(reader) is None for reader in READERS):
        print("reader_peer.py: reformime, ripmime, mshow and munpack are needed", file=sys.stderr)
        return 77
    with tempfile.TemporaryDirectory() as work:
        for entry in sorted(os.listdir(directory)):
            stem, _, kind = entry.rpartition(".")
            if kind != "qp":
                continue
            with open(os.path.join(directory, entry), "rb") as f:
                body = f.read()
            for reader, content in readings(body, work).items():
                with open(os.path.join(directory, stem + "." + reader), "wb") as f:
                    f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
