"""Differential property test of the real daemon with the bundled bases:
random MIME trees (mime_trees) with the EICAR test file in one leaf. For
each message, whatever Python's email package decodes from any delivered
copy never holds EICAR, the copy whose every part is replaced holds no part
the gateway did not see, the copy that only loses infected parts keeps
every clean part, the daemon never logs CLEAN for a message from which
Python can decode EICAR, and the engine checked every leaf part's bytes as
Python's email package decodes them (the daemon's test hook hashes every
checked file).

PROPERTY_CASES (default 300) and PROPERTY_SEED (default: a fixed one) pick
the cases; scripts/fuzz runs many more. With PROPERTY_FINDINGS set, every
message that breaks the property is written there.
"""
import email
import email.policy
import hashlib
import os
import random
import smtplib
import unittest

import mime_trees
from gateway_harness import wait_for
from mail_checks import (ALL, BLOCKED, KEEP, SENDER, GatewayTestCase, canonical, checked_hashes, clean_leaves,
                         copies_by_recipient, eicar_inside, inline_uu, received_id, scanned_statuses, unseen_parts)

CASES = int(os.environ.get("PROPERTY_CASES", "300"))
SEED = int(os.environ.get("PROPERTY_SEED", "3311"))
FINDINGS = os.environ.get("PROPERTY_FINDINGS", "")
# The sample configuration's limit of messages a connection.
PER_CONNECTION = 20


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
        # The oracle: Python decodes EICAR from the message as the gateway
        # stores it. A generator that failed at that would test nothing.
        infected = {name: eicar_inside(canonical(data)) for name, data in messages}
        self.assertGreater(sum(infected.values()), CASES * 0.9)
        self.send_all(messages)
        gw = self.gw
        ids = {name: wait_for(lambda: received_id(gw.log(), name + "@example.org"), 30) for name, _ in messages}
        self.assertTrue(all(ids.values()), [name for name, i in ids.items() if not i][:5])
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 60 + CASES), len(gw.queue_files()))
        self.assertTrue(wait_for(lambda: all("policy" in scanned_statuses(gw.log(), i) for i in ids.values()), 60))
        log = gw.log()
        self.assertIsNone(gw.process.poll(), "the daemon ended")
        checked = checked_hashes(self.checked_folder)
        failures = []
        for name, data in messages:
            statuses = scanned_statuses(log, ids[name])
            copies = copies_by_recipient(gw.relay, name)
            problems = []
            unchecked = [kind for digest, kind in leaf_hashes(canonical(data)).items() if digest not in checked]
            if unchecked:
                problems.append("parts not checked as readers decode them: %s" % unchecked)
            if infected[name] and "CLEAN" in statuses.values():
                problems.append("logged CLEAN: %s" % statuses)
            problems += ["EICAR reaches %s" % r for r, copy in copies.items() if eicar_inside(copy)]
            # The group that only removes infected parts gets every clean
            # part as it was sent.
            if KEEP not in copies:
                problems.append("no copy reaches %s" % KEEP)
            else:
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
