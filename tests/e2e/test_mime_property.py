"""Differential property test of the real daemon with the bundled bases:
random MIME trees (mime_trees) with the EICAR test file in one leaf. For
each message, whatever Python's email package decodes from any delivered
copy never holds EICAR, the copy whose every part is replaced holds no part
the gateway did not see, the copy that only loses infected parts keeps
every clean part, the daemon never logs CLEAN for a message from which
Python can decode EICAR, and the engine checked every leaf part's bytes as
Python's email package decodes them (the daemon's test hook hashes every
checked file, and its engine every object nested in one).

Such random messages also go attached to another (attached_message): as
message/rfc822, as an .eml file in application/octet-stream, and as that
file inside a ZIP. The daemon never logs CLEAN for one from which Python
decodes EICAR, and no delivered copy gives EICAR to Python's email package
and zipfile; and for attached messages without EICAR (the engine stops at
the first detection inside a file) it checked every leaf part's bytes as
Python reads the attached message.

PROPERTY_CASES (default 300) and PROPERTY_SEED (default: a fixed one) pick
the cases, and a quarter as many attached ones; scripts/fuzz runs many
more.
With PROPERTY_FINDINGS set, every message that breaks the property is
written there.
"""
import base64
import io
import zipfile
import email
import email.policy
import hashlib
import os
import random
import re
import smtplib
import unittest

import mime_trees
from gateway_harness import wait_for
from mail_checks import (ALL, BLOCKED, KEEP, SENDER, GatewayTestCase, canonical, checked_hashes, clean_leaves,
                         copies_by_recipient, decoded_leaves, eicar_inside, inline_uu, received_id, scanned_statuses,
                         unseen_parts)

CASES = int(os.environ.get("PROPERTY_CASES", "300"))
SEED = int(os.environ.get("PROPERTY_SEED", "3311"))
FINDINGS = os.environ.get("PROPERTY_FINDINGS", "")
# The sample configuration's limit of messages a connection.
PER_CONNECTION = 20
HERE = os.path.dirname(os.path.abspath(__file__))


def malformed_reasons():
    """The reasons the gateway gives for a part it calls malformed, as its
    MIME parser names them."""
    with open(os.path.join(HERE, "..", "..", "gateway", "mime", "mime_parser.h")) as f:
        text = f.read()
    block = text[text.index("namespace mime_malformed"):]
    block = block[:block.index("}  // namespace")]
    return set(re.findall(r'= "([^"]+)";', block))


def malformed_parts(log, envelope_id, reasons):
    """Whether a SCANNED line of the envelope names a malformed part."""
    lines = re.findall(r'SCANNED, group="\w+", nrcpt=\d+, srcid=%s, .*' % re.escape(envelope_id), log)
    return any(reason in line for line in lines for reason in reasons)


def leaf_hashes(data):
    """{hash: content type} of the decoded bytes of every leaf part, as
    Python's email package reads the message (compat32 and the default
    policy). A text that holds uuencoded blocks is left out: its blocks and
    the text around them are checked one by one, as mail clients show them."""
    hashes = {}
    for policy in (email.policy.compat32, email.policy.default):
        for part in email.message_from_bytes(data, policy=policy).walk():
            if part.is_multipart():
                continue
            payload = part.get_payload(decode=True) or b""
            if not inline_uu(payload):
                hashes[hashlib.sha256(payload).hexdigest()] = part.get_content_type()
    return hashes


ATTACHED_KINDS = ("rfc822", "eml", "zip")


def attached_message(kind, name, inner):
    """A message of a text part and `inner` attached as `kind`."""
    if kind == "rfc822":
        part = b"Content-Type: message/rfc822\r\n\r\n" + canonical(inner)
    else:
        data, file_name = inner, b"x.eml"
        if kind == "zip":
            out = io.BytesIO()
            with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
                z.writestr(zipfile.ZipInfo("x.eml", (2026, 12, 14, 0, 0, 0)), inner)
            data, file_name = out.getvalue(), b"x.zip"
        part = (b"Content-Type: application/octet-stream; name=\"" + file_name + b"\"\r\n"
                b"Content-Transfer-Encoding: base64\r\n\r\n" + base64.encodebytes(data).replace(b"\n", b"\r\n"))
    return (b"From: " + SENDER.encode() + b"\r\nTo: someone@example.com\r\nSubject: " + name.encode() +
            b"\r\nMessage-ID: <" + name.encode() + b"@example.org>\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"==outer==\"\r\n\r\n--==outer==\r\n"
            b"Content-Type: text/plain\r\n\r\nSee the attachment.\r\n--==outer==\r\n" + part +
            b"\r\n--==outer==--\r\n")


def attached_messages(data):
    """The messages a reader finds attached to a delivered copy: a leaf that
    is a message file, or a ZIP of them."""
    found = []
    for _, files in decoded_leaves(data):
        payload = files[0]
        if payload.startswith(b"PK"):
            try:
                with zipfile.ZipFile(io.BytesIO(payload)) as z:
                    found += [z.read(info) for info in z.infolist()]
            except Exception:  # no ZIP to this reader
                pass
        elif payload.startswith(b"From: "):
            found.append(payload)
    return found


def eicar_in_any_reading(data):
    """EICAR from the message as Python's email package reads it under
    either policy, or from a message or ZIP attached to it."""
    return (eicar_inside(data) or eicar_inside(data, email.policy.default) or
            any(eicar_inside(inner) or eicar_inside(inner, email.policy.default) for inner in attached_messages(data)))


class MimePropertyTest(GatewayTestCase):
    # Every test message has parts to check: more workers keep it short.
    replacements = {"AntiviralSessions": "8"}
    record_checked = True

    def send_all(self, messages):
        for start in range(0, len(messages), PER_CONNECTION):
            with smtplib.SMTP("127.0.0.1", self.gw.port, timeout=60) as client:
                for _, data in messages[start:start + PER_CONNECTION]:
                    client.sendmail(SENDER, [BLOCKED, KEEP, ALL], data)

    def keep_finding(self, name, data, problem):
        if not FINDINGS:
            return
        os.makedirs(FINDINGS, exist_ok=True)
        with open(os.path.join(FINDINGS, "%s-%d.eml" % (name, SEED)), "wb") as f:
            f.write(data)
        with open(os.path.join(FINDINGS, "%s-%d.txt" % (name, SEED)), "w") as f:
            f.write(problem + "\n")

    def test_random_trees_never_pass_eicar(self):
        rng = random.Random(SEED)
        messages = [("prop-%d-%d" % (SEED, n), None) for n in range(CASES)]
        messages = [(name, mime_trees.message(rng, name)) for name, _ in messages]
        attached = {}  # the name of an attached case: (kind, the message attached)
        for n, (name, data) in enumerate(messages[:CASES // 8]):
            kind = ATTACHED_KINDS[n % len(ATTACHED_KINDS)]
            attached[name + "-" + kind] = (kind, data)
            clean = mime_trees.message(random.Random(SEED * 100003 + n), name + "-clean-" + kind, infected=False)
            attached[name + "-clean-" + kind] = (kind, clean)
        messages += [(name, attached_message(kind, name, inner)) for name, (kind, inner) in attached.items()]
        # The oracle: Python decodes EICAR from the message as the gateway
        # stores it. A generator that failed at that would test nothing.
        infected = {name: eicar_inside(canonical(data)) for name, data in messages if name not in attached}
        infected.update({name: eicar_inside(canonical(inner) if kind == "rfc822" else inner)
                         for name, (kind, inner) in attached.items()})
        self.assertGreater(sum(infected.values()), (CASES + CASES // 8) * 0.9)
        self.send_all(messages)
        gw = self.gw
        ids = {name: wait_for(lambda: received_id(gw.log(), name + "@example.org"), 30) for name, _ in messages}
        self.assertTrue(all(ids.values()), [name for name, i in ids.items() if not i][:5])
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 60 + len(messages)), len(gw.queue_files()))
        self.assertTrue(wait_for(lambda: all("policy" in scanned_statuses(gw.log(), i) for i in ids.values()), 60))
        log = gw.log()
        self.assertIsNone(gw.process.poll(), "the daemon ended")
        checked = checked_hashes(self.checked_folder)
        malformed = malformed_reasons()
        failures = []
        for name, data in messages:
            statuses = scanned_statuses(log, ids[name])
            copies = copies_by_recipient(gw.relay, name)
            problems = []
            kind, inner = attached.get(name, (None, data))
            # A message attached as a file reaches the readers byte for byte.
            read = inner if kind in ("eml", "zip") else canonical(inner)
            # A part the gateway calls malformed (a header that other readers
            # read on, a delimiter that matches only without letter case), or
            # a file its engine could not check whole (such a message attached
            # as a file), is not taken apart: it takes the error action, and
            # its leaves are neither checked one by one nor kept.
            whole = not malformed_parts(log, ids[name], malformed) and statuses.get("policy") != "ERROR"
            unchecked = [kind for digest, kind in leaf_hashes(read).items() if digest not in checked]
            if unchecked and whole and (kind is None or "-clean-" in name):
                problems.append("parts not checked as readers decode them: %s" % unchecked)
            if infected[name] and "CLEAN" in statuses.values():
                problems.append("logged CLEAN: %s" % statuses)
            problems += ["EICAR reaches %s" % r for r, copy in copies.items() if eicar_in_any_reading(copy)]
            if kind is not None:
                if problems:
                    failures.append((name, problems))
                    self.keep_finding(name, data, "; ".join(problems))
                continue
            # The group that only removes infected parts gets every clean
            # part as it was sent.
            if KEEP not in copies:
                problems.append("no copy reaches %s" % KEEP)
            elif whole:
                lost = clean_leaves(canonical(data)) - clean_leaves(copies[KEEP])
                if lost:
                    problems.append("clean parts lost for %s: %d" % (KEEP, sum(lost.values())))
            if ALL in copies and unseen_parts(copies[ALL]):
                problems.append("parts the gateway did not see: %s" % unseen_parts(copies[ALL]))
            if problems:
                failures.append((name, problems))
                self.keep_finding(name, data, "; ".join(problems))
        self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
