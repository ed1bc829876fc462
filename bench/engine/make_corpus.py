#!/usr/bin/env python3
"""Writes the engine benchmark's corpus: the same files on every run.

About 2,000 files, 100-400 MB: text, random binaries, deflated ZIPs of 1-4
entries, tar.gz archives, and .eml messages with base64 and quoted-printable
attachments; every tenth archive and message carries the EICAR test file as
an entry or attachment. Prints the number of files that carry it.

    make_corpus.py FOLDER
"""
import email.message
import email.policy
import gzip
import io
import os
import random
import sys
import tarfile
import zipfile

EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
WORDS = (b"message gateway relay queue delivery the a of attachment scan report invoice "
         b"meeting tomorrow please find attached regards server archive Received: from "
         b"example.org 2026 customer order shipment account password reset\n").split(b" ")

COUNTS = {"text": 450, "binary": 350, "zip": 450, "targz": 250, "eml": 500}


class Maker:
    def __init__(self, folder):
        self.folder = folder
        self.random = random.Random(2026)
        self.text_pool = self._text_pool(4 << 20)
        self.binary_pool = self.random.randbytes(4 << 20)
        self.infected = 0

    def _text_pool(self, size):
        out = bytearray()
        while len(out) < size:
            out += self.random.choice(WORDS) + b" "
        return bytes(out[:size])

    def size(self, small, large, big_share=0.005, big=(1 << 20, 6 << 20)):
        if self.random.random() < big_share:
            return self.random.randint(*big)
        return int(small * (large / small) ** self.random.random())

    def text(self, size):
        out = bytearray()
        while len(out) < size:
            at = self.random.randrange(len(self.text_pool) - 4096)
            out += self.text_pool[at:at + self.random.randint(256, 4096)]
        return bytes(out[:size])

    def binary(self, size):
        out = bytearray()
        while len(out) < size:
            if self.random.random() < 0.5:
                at = self.random.randrange(len(self.binary_pool) - 65536)
                out += self.binary_pool[at:at + self.random.randint(512, 65536)]
            else:
                out += bytes([self.random.randrange(256)]) * self.random.randint(16, 2048)
        return bytes(out[:size])

    def content(self):
        size = self.size(512, 400 << 10)
        return self.text(size) if self.random.random() < 0.6 else self.binary(size)

    def write(self, name, data):
        with open(os.path.join(self.folder, name), "wb") as out:
            out.write(data)

    def entries(self, infected):
        items = [self.content() for _ in range(self.random.randint(1, 4))]
        if infected:
            items[self.random.randrange(len(items))] = EICAR
            self.infected += 1
        return items

    def zip(self, index):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
            for n, data in enumerate(self.entries(index % 10 == 0)):
                info = zipfile.ZipInfo(f"entry{n}.dat", date_time=(2026, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, data)
        self.write(f"archive{index:04d}.zip", buffer.getvalue())

    def targz(self, index):
        raw = io.BytesIO()
        with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as archive:
            for n, data in enumerate(self.entries(index % 10 == 0)):
                info = tarfile.TarInfo(f"entry{n}.dat")
                info.size = len(data)
                info.mtime = 1767225600
                archive.addfile(info, io.BytesIO(data))
        packed = io.BytesIO()
        with gzip.GzipFile(fileobj=packed, mode="wb", mtime=0) as out:
            out.write(raw.getvalue())
        self.write(f"archive{index:04d}.tar.gz", packed.getvalue())

    def eml(self, index):
        message = email.message.EmailMessage(policy=email.policy.SMTP)
        message["From"] = f"sender{index}@example.org"
        message["To"] = "someone@example.com"
        message["Subject"] = f"Report {index}"
        message.set_content(self.text(self.size(200, 20 << 10, 0)).decode("ascii"))
        attachments = [self.content() for _ in range(self.random.randint(1, 3))]
        if index % 10 == 0:
            attachments[self.random.randrange(len(attachments))] = EICAR
            self.infected += 1
        for n, data in enumerate(attachments):
            if data != EICAR and self.random.random() < 0.4:
                # Text with a few bytes that need quoting.
                text = data.decode("latin-1").replace("queue", "queue=\u00e9")
                message.add_attachment(text, subtype="plain", cte="quoted-printable",
                                       filename=f"notes{n}.txt")
            else:
                message.add_attachment(data, maintype="application", subtype="octet-stream",
                                       filename=f"file{n}.bin")
        message.set_boundary(f"=-bench-{index}-=")
        self.write(f"message{index:04d}.eml", message.as_bytes())

    def run(self):
        for i in range(COUNTS["text"]):
            self.write(f"text{i:04d}.txt", self.text(self.size(256, 300 << 10)))
        for i in range(COUNTS["binary"]):
            self.write(f"binary{i:04d}.bin", self.binary(self.size(256, 300 << 10)))
        for i in range(COUNTS["zip"]):
            self.zip(i)
        for i in range(COUNTS["targz"]):
            self.targz(i)
        for i in range(COUNTS["eml"]):
            self.eml(i)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    maker = Maker(folder)
    maker.run()
    print(maker.infected)


if __name__ == "__main__":
    main()
