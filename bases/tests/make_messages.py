#!/usr/bin/env python3
"""Random MIME messages for the mail-format cross-check, made with Python's
email package, and Python's own reading of them.

  make_messages.py FOLDER COUNT SEED [LARGE]
      FOLDER/N.eml, and FOLDER/N/K.bin: the decoded payload of every leaf
      part as Python's email parser reads the message back. With LARGE (a
      byte count), payloads run up to that size and every other message has
      bare LF line ends, so that parts cross the blocks a reader takes.
      The messages, their MIME boundaries too, follow from SEED alone.
"""
import email
import email.policy
import os
import random
import sys
from email.message import EmailMessage


LARGE = 0


def payload(rng):
    kind = rng.randrange(3)
    size = rng.choice([0, 1, rng.randrange(2, 200), rng.randrange(200, 20000)])
    if LARGE:
        size = rng.randrange(20000, LARGE)
    if kind == 0:
        return rng.randbytes(size)
    words = ["alpha", "beta=", "gamma", "delta\t", "\u00e9t\u00e9", "x" * 90, "-- not a boundary", "=3D"]
    text = " ".join(rng.choice(words) for _ in range(size // 5))
    return text.encode("utf-8")


def name(rng):
    return rng.choice(["report.pdf", "data.bin", "r\u00e9sum\u00e9.txt", "a long file name with spaces.doc",
                       "\u6587\u4ef6.zip", "x" * 80 + ".txt"])


def leaf(rng):
    m = EmailMessage()
    data = payload(rng)
    if rng.randrange(2):
        try:
            text = data.decode("utf-8")
            m.set_content(text, cte=rng.choice(["quoted-printable", "base64", "8bit"]))
            return m
        except (UnicodeDecodeError, ValueError):
            pass
    m.set_content(data, maintype="application", subtype="octet-stream", filename=name(rng))
    return m


def tree(rng, depth):
    if depth == 0 or rng.randrange(3) == 0:
        return leaf(rng)
    m = EmailMessage()
    m.make_mixed()
    for _ in range(rng.randrange(1, 4)):
        child = tree(rng, depth - 1)
        if rng.randrange(4) == 0:
            inner = EmailMessage()
            inner["Subject"] = "forwarded"
            inner["From"] = "x@example.org"
            if child.is_multipart():
                inner.make_mixed()
                for part in child.iter_parts():
                    inner.attach(part)
            else:
                inner.set_content(child.get_payload(decode=True), maintype="application", subtype="octet-stream")
            wrapper = EmailMessage()
            wrapper.set_content(inner)
            m.attach(wrapper)
        else:
            m.attach(child)
    return m


def main(folder, count, seed):
    rng = random.Random(seed)
    os.makedirs(folder, exist_ok=True)
    for n in range(count):
        top = tree(rng, 3)
        top["From"] = "a@example.org"
        top["Subject"] = "random %d" % n
        policy = email.policy.SMTP if not LARGE or n % 2 == 0 else email.policy.default
        # The generator draws each boundary from the module's shared random
        # generator: seeded from the case and the message, every run writes
        # the same messages, so a fault that some boundaries bring out comes
        # back on the next run, while the boundaries still change from
        # message to message as mail programs make them.
        random.seed("%d/%d" % (seed, n))
        data = top.as_bytes(policy=policy)
        with open(os.path.join(folder, "%d.eml" % n), "wb") as f:
            f.write(data)
        out = os.path.join(folder, str(n))
        os.makedirs(out, exist_ok=True)
        parsed = email.message_from_bytes(data, policy=email.policy.compat32)
        k = 0
        for part in parsed.walk():
            if part.is_multipart() or part.get_content_maintype() == "message":
                continue
            with open(os.path.join(out, "%d.bin" % k), "wb") as f:
                f.write(part.get_payload(decode=True) or b"")
            k += 1


if __name__ == "__main__":
    if len(sys.argv) > 4:
        LARGE = int(sys.argv[4])
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
