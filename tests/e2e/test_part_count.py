"""Messages of many MIME parts through the real daemon: a message may have
10000 parts (counting the text before and after the parts of a multipart);
beyond them the rest of it is one part that cannot be checked, an error
with its reason, and the daemon's memory neither grows with the parts nor
stays grown once the message is done. A part header of a million lines is
bounded the same way: past 65536 lines it is no header, an error with its
reason, and neither the daemon nor its engine processes keep what it
cost."""
import os
import re

from processes import descendants

from gateway_harness import message, wait_for
from mail_checks import BLOCKED, EICAR, KEEP, PLACEHOLDER, SENDER, GatewayTestCase, eicar_inside, received_id

ADMIN = "postmaster@localhost"
MAX_PARTS = 10000
SANITIZED = os.environ.get("VESTRA_SANITIZED") in ("1", "ON", "TRUE", "true")
# What the daemon may grow by for a message of many parts, and keep after it.
# Holding a template node for every part made it grow by about 7 KB a part
# (1.7 GB for 250000) and keep it all. The sanitizer's allocator holds what
# was freed in its quarantine (256 MB) and keeps what it once mapped: there
# the quarantine is made small, and only the growth is bounded.
GROWTH_BOUND_KB = 64 * 1024
KEPT_BOUND_KB = 16 * 1024
SMALL_QUARANTINE = "quarantine_size_mb=8"


def many_parts(subject, empty_parts):
    """A multipart of that many empty parts and EICAR in its last one; the
    parser ends empty_parts + 3 parts (preamble and epilogue among them)."""
    return (b"From: " + SENDER.encode() + b"\r\nTo: " + BLOCKED.encode() + b"\r\nSubject: " + subject.encode() +
            b"\r\nMessage-ID: <" + subject.encode() + b"@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
            b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" + b"--b\r\n\r\n" * empty_parts +
            b"--b\r\nContent-Type: application/octet-stream; name=\"tool.com\"\r\n\r\n" + EICAR + b"\r\n--b--\r\n")


def huge_part_header(subject, lines):
    """A message whose text part has a header of that many lines (8 bytes
    each: a million make 8 MB), as a long run of folded garbage would."""
    return (b"From: " + SENDER.encode() + b"\r\nTo: " + BLOCKED.encode() + b"\r\nSubject: " + subject.encode() +
            b"\r\nMessage-ID: <" + subject.encode() + b"@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
            b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
            b"X-A: 1\r\n" * lines + b"Content-Type: text/plain\r\n\r\nhello\r\n--b--\r\n")


def memory_kb(pid):
    """{"VmRSS": kB, "VmHWM": kB} of the process."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f)
    return {key: int(fields[key].split()[0]) for key in ("VmRSS", "VmHWM")}


class PartCountTest(GatewayTestCase):

    def setUp(self):
        if SANITIZED:
            # Read by the harness when it starts the daemon.
            saved = os.environ.get("ASAN_OPTIONS")
            os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [saved, SMALL_QUARANTINE]))

            def restore():
                if saved is None:
                    del os.environ["ASAN_OPTIONS"]
                else:
                    os.environ["ASAN_OPTIONS"] = saved
            self.addCleanup(restore)
        super().setUp()

    def scanned(self, subject, groups):
        """{group: SCANNED line} of the message with that subject, once
        every one of the groups has its line."""
        gw = self.gw
        envelope_id = wait_for(lambda: received_id(gw.log(), subject + "@example.org"), 60)
        self.assertTrue(envelope_id, "the message was not received")
        pattern = r'SCANNED, group="(\w+)", nrcpt=\d+, srcid=%s, .*' % re.escape(envelope_id)

        def lines():
            found = {m.group(1): m.group(0) for m in re.finditer(pattern, gw.log())}
            return found if set(groups) <= set(found) else None
        found = wait_for(lines, 300)
        self.assertTrue(found, "the message was not scanned")
        return found

    def delivered(self, subject):
        """{recipient: message} of what the relay got with that subject,
        notices about the message included."""
        found = {}
        for envelope, data in self.gw.relay.messages():
            if subject.encode() in data:
                for line in envelope[1:]:
                    found[line[len("RCPT TO:<"):-1]] = data
        return found

    def settled(self):
        """Waits until the queue holds nothing, so that the worker is done."""
        self.assertTrue(wait_for(lambda: not self.gw.queue_files(), 120), self.gw.queue_files())

    def test_parts_beyond_the_limit_are_an_error_and_cost_bounded_memory(self):
        gw = self.gw
        pid = gw.process.pid
        # An ordinary message first: what every message needs is in place.
        gw.send(SENDER, [BLOCKED], message("warm up"))
        self.assertTrue(gw.relay.wait_count(1, 60))
        self.settled()
        before = memory_kb(pid)
        gw.send(SENDER, [BLOCKED, KEEP], many_parts("many", 250000))
        lines = self.scanned("many", ["policy", "keep"])
        self.assertRegex(lines["policy"], r'status="ERROR", names="", reason="too many parts", blocked$')
        self.assertRegex(lines["keep"], r'status="ERROR", names="", reason="too many parts"$')
        # The error action: blocked for the one, the rest replaced for the other.
        self.assertTrue(wait_for(lambda: {KEEP, ADMIN} <= set(self.delivered("many")), 60), self.delivered("many"))
        delivered = self.delivered("many")
        self.assertNotIn(BLOCKED, delivered)
        self.assertIn(PLACEHOLDER, delivered[KEEP])
        self.assertFalse(eicar_inside(delivered[KEEP]))
        self.assertIn(b"Why it could not be checked completely: too many parts.", delivered[ADMIN])
        self.settled()
        after = memory_kb(pid)
        self.assertLess(after["VmHWM"] - before["VmRSS"], GROWTH_BOUND_KB, (before, after))
        if not SANITIZED:
            self.assertLess(after["VmRSS"] - before["VmRSS"], KEPT_BOUND_KB, (before, after))

    def test_huge_part_headers_are_bounded_and_their_memory_goes_back(self):
        gw = self.gw
        gw.send(SENDER, [BLOCKED], message("warm up"))
        self.assertTrue(gw.relay.wait_count(1, 60))
        self.settled()
        engines = [pid for pid in descendants(gw.process.pid)]
        before = {pid: memory_kb(pid) for pid in [gw.process.pid] + engines}
        subjects = ["huge%d" % n for n in range(16)]
        for subject in subjects:
            gw.send(SENDER, [BLOCKED], huge_part_header(subject, 1000000))
        for subject in subjects:
            line = self.scanned(subject, ["policy"])["policy"]
            self.assertRegex(line, r'status="ERROR", names="", reason="a header too long to be read", blocked$')
        self.settled()
        after = {pid: memory_kb(pid) for pid in before if os.path.exists("/proc/%d" % pid)}
        growth = {pid: after[pid]["VmRSS"] - before[pid]["VmRSS"] for pid in after}
        if not SANITIZED:
            for pid, kept in growth.items():
                self.assertLess(kept, KEPT_BOUND_KB, (pid, before[pid], after[pid]))
        self.assertLess(after[gw.process.pid]["VmHWM"] - before[gw.process.pid]["VmRSS"], GROWTH_BOUND_KB,
                        (before, after))

    def test_a_message_just_under_the_limit_is_checked_to_its_last_part(self):
        self.gw.send(SENDER, [BLOCKED], many_parts("under", MAX_PARTS - 3))
        line = self.scanned("under", ["policy"])["policy"]
        self.assertRegex(line, r'status="DETECTED", names="EICAR-Test-File", blocked$')
