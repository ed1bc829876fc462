"""Mail through the real daemon with scanning off: relay, split per domain,
and delivery of what was queued when the daemon stopped."""
import os
import signal
import unittest

from gateway_harness import Gateway, message, wait_for


def received_prefix_and_rest(data, original):
    """The added header block before the original message, or None."""
    if not data.endswith(original):
        return None
    return data[: len(data) - len(original)]


class RelayTest(unittest.TestCase):
    def setUp(self):
        self.gw = Gateway()
        # Scanning off from the first pass on: the pass-through manager moves mail.
        self.gw.drop_control(".c_avir_off")

    def tearDown(self):
        self.gw.close()

    def test_clean_message_arrives_unchanged_but_for_received_line(self):
        self.gw.start()
        self.assertTrue(self.gw.wait_log('Manager "Empty" started.'))
        original = message("relay one", body="Line one.\r\n.dot line\r\nLast line.\r\n")
        self.gw.send("a@example.org", ["b@example.com"], original)
        self.assertTrue(self.gw.relay.wait_count(1))
        envelope, data = self.gw.relay.messages()[0]
        self.assertEqual(envelope, ["MAIL FROM:<a@example.org>", "RCPT TO:<b@example.com>"])
        prefix = received_prefix_and_rest(data, original)
        self.assertIsNotNone(prefix, data)
        self.assertTrue(prefix.startswith(b"Received: "), prefix)
        # Only one header was added (continuation lines start with blanks).
        lines = prefix.split(b"\r\n")[:-1]
        self.assertTrue(all(l.startswith((b" ", b"\t")) for l in lines[1:]), prefix)
        self.assertTrue(wait_for(lambda: self.gw.queue_files() == []), self.gw.queue_files())
        self.assertEqual(self.gw.stop(), 0)

    def test_two_domains_leave_as_two_transactions(self):
        self.gw.start()
        self.assertTrue(self.gw.wait_log('Manager "Empty" started.'))
        original = message("two domains")
        self.gw.send("a@example.org", ["b@example.com", "c@example.net", "d@example.com"], original)
        self.assertTrue(self.gw.relay.wait_count(2))
        envelopes = sorted(e for e, _ in self.gw.relay.messages())
        self.assertEqual(envelopes, [
            ["MAIL FROM:<a@example.org>", "RCPT TO:<b@example.com>", "RCPT TO:<d@example.com>"],
            ["MAIL FROM:<a@example.org>", "RCPT TO:<c@example.net>"],
        ])
        for _, data in self.gw.relay.messages():
            self.assertTrue(data.endswith(original))
        self.assertTrue(self.gw.wait_log("SPLITTED: domain=<example.com>, nrcpt=2"))
        self.assertTrue(wait_for(lambda: self.gw.queue_files() == []), self.gw.queue_files())


class RestartDeliveryTest(unittest.TestCase):
    """Mail queued at a stop, orderly or not, is delivered exactly once after
    the next start."""

    def run_case(self, stop_signal):
        gw = Gateway()
        try:
            gw.drop_control(".c_avir_off")
            gw.drop_control(".c_send_off")
            gw.start()
            self.assertTrue(gw.wait_log('Manager "Send" stopped.'))
            for n in range(3):
                gw.send("a@example.org", ["r%d@example.com" % n, "s%d@example.net" % n], message("queued %d" % n))
            # ".c_send_off" stops split and delivery: every message waits in "3".
            self.assertTrue(wait_for(lambda: len([f for f in gw.queue_files() if f.startswith("3")]) == 3),
                            gw.queue_files())
            code = gw.stop(stop_signal)
            self.assertEqual(code, 0 if stop_signal == signal.SIGTERM else -signal.SIGKILL)
            self.assertEqual(gw.relay.messages(), [])
            gw.drop_control(".c_avir_off")
            gw.start()
            self.assertTrue(gw.relay.wait_count(6))
            self.assertTrue(wait_for(lambda: gw.queue_files() == []), gw.queue_files())
            # Nothing more arrives: each copy exactly once.
            wait_for(lambda: False, 3)
            recipients = sorted(line for envelope, _ in gw.relay.messages() for line in envelope[1:])
            self.assertEqual(recipients, sorted(["RCPT TO:<r%d@example.com>" % n for n in range(3)] +
                                                ["RCPT TO:<s%d@example.net>" % n for n in range(3)]))
            self.assertEqual(gw.stop(), 0)
        finally:
            gw.close()

    def test_after_sigterm(self):
        self.run_case(signal.SIGTERM)

    def test_after_kill_9(self):
        self.run_case(signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
