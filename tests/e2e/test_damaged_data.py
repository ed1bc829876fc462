"""The real daemon with messages whose data files were damaged while they
waited for delivery: emptied, cut in half, gone, or a FIFO put in their
place. None is sent; each goes to the corrupt folder with one log line, its
sender is told, and the mail beside them is delivered; a FIFO never holds a
delivery worker, nor the stop."""
import os
import re
import signal
import unittest

from gateway_harness import DAEMON_USER, Gateway, message, wait_for

SENDER = "a@example.org"


class DamagedDataTest(unittest.TestCase):
    def test_damaged_data_files_are_set_aside_and_the_rest_is_delivered(self):
        gw = Gateway(owner=DAEMON_USER)
        self.addCleanup(gw.close)
        queue = os.path.join(gw.root, "queue")
        env, msgd, corrupt = (os.path.join(queue, sub) for sub in ("env", "msgd", "corrupt"))
        damages = {
            "emptied": lambda path, size: os.truncate(path, 0),
            "halved": lambda path, size: os.truncate(path, size // 2),
            "missing": lambda path, size: os.remove(path),
            "fifo": lambda path, size: (os.remove(path), os.mkfifo(path, 0o600)),
        }
        subjects = ["sound first"] + list(damages) + ["sound last"]

        # Delivery off holds the messages before the split; with one domain
        # the split only renames an envelope to "5", as done here.
        gw.drop_control(".c_send_off")
        gw.start()
        self.assertTrue(gw.wait_log('Manager "Send" stopped.'))
        for subject in subjects:
            gw.send(SENDER, ["b@example.com"], message(subject))
        self.assertTrue(wait_for(lambda: len([f for f in gw.queue_files() if f[0] == "3"]) == len(subjects), 60),
                        gw.queue_files())
        self.assertEqual(gw.stop(), 0)
        for name in gw.queue_files():
            os.rename(os.path.join(env, name), os.path.join(env, "5" + name[1:]))

        expected_lines, aside, reports = [], [], []
        for name in gw.queue_files():
            with open(os.path.join(env, name)) as f:
                text = f.read()
            data_name = re.search(r"(?m)^F(.*)$", text).group(1)
            size = int(re.search(r"(?m)^Z(.*)$", text).group(1))
            data_path = os.path.join(msgd, data_name)
            with open(data_path, "rb") as f:
                data = f.read()
            # The envelope records the size of the message as stored.
            self.assertEqual(size, len(data), name)
            subject = re.search(rb"(?m)^Subject: (.*)\r$", data).group(1).decode()
            if subject not in damages:
                continue
            damages[subject](data_path, size)
            why = {"emptied": "holds 0 bytes, its envelope records %d" % size,
                   "halved": "holds %d bytes, its envelope records %d" % (size // 2, size),
                   "missing": "is missing", "fifo": "is no regular file"}[subject]
            # A worker holds it in "6" when it finds the damage.
            held = "6" + name[1:]
            beside = "" if subject == "missing" else ", its data file beside it as " + os.path.join(corrupt, data_name)
            expected_lines.append("Queue: %s: its data file %s %s; moved to %s%s." % (
                os.path.join(env, held), data_path, why, os.path.join(corrupt, held), beside))
            reports.append("set aside by the gateway: its data file " + why)
            aside += [held] + ([] if subject == "missing" else [data_name])

        gw.give_to_owner()
        gw.start()
        # The two sound messages, and a report to the sender for each
        # message set aside.
        self.assertTrue(gw.relay.wait_count(2 + len(damages), 60), gw.relay.messages())
        for line in expected_lines:
            self.assertTrue(gw.wait_log(line, 60), (line, gw.log()))
            self.assertEqual(gw.log().count(line), 1, line)
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 30), gw.queue_files())
        self.assertEqual(sorted(os.listdir(corrupt)), sorted(aside))
        sent = [data for envelope, data in gw.relay.messages() if envelope[0] == "MAIL FROM:<%s>" % SENDER]
        arrived = sorted(re.search(rb"(?m)^Subject: (.*)\r$", data).group(1).decode() for data in sent)
        self.assertEqual(arrived, ["sound first", "sound last"])
        # The diagnostic is folded as a DSN's lines are: read it unfolded.
        told = sorted(re.sub(r"\r\n\s+", " ", re.search(rb"(?m)^    (set aside by the gateway: .*(?:\r\n    .*)*)\r$",
                                                          data).group(1).decode())
                      for envelope, data in gw.relay.messages() if envelope[1:] == ["RCPT TO:<%s>" % SENDER])
        self.assertEqual(told, sorted(reports))
        # Nothing waits on the FIFO: the stop is prompt, and clean.
        self.assertEqual(gw.stop(signal.SIGTERM, timeout=30), 0)
        self.assertIn("Shutting down completed.", gw.log())


if __name__ == "__main__":
    unittest.main()
