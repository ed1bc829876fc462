"""The real daemon under an operator's hands: a queue folder it cannot use, a
queue disk that fills up, a next hop that stalls, and log lines that say
why. The full-disk and read-only cases mount a small tmpfs and need root."""
import os
import pwd
import re
import shutil
import smtplib
import subprocess
import time
import unittest

from gateway_harness import IS_ROOT, OWNER, Gateway, ScriptedRelay, message, wait_for


def mount_tmpfs(test, folder, options):
    """A tmpfs on the folder, given to the daemon's owner; unmounted after
    the test (before the gateway's folder is removed)."""
    if IS_ROOT:
        owner = pwd.getpwnam(OWNER)
        options += ",uid=%d,gid=%d" % (owner.pw_uid, owner.pw_gid)
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder], check=True)
    test.addCleanup(subprocess.run, ["umount", "-l", folder])


class QueueFolderTest(unittest.TestCase):
    def gateway(self, replacements=None):
        gw = Gateway(replacements)
        self.addCleanup(gw.close)
        return gw

    def test_queue_that_cannot_be_written_stops_the_start(self):
        cases = [("folder the daemon may not write", "Permission denied")]
        if IS_ROOT:
            cases.append(("read-only file system", "Read-only file system"))
        for name, reason in cases:
            with self.subTest(name):
                gw = self.gateway()
                queue = os.path.join(gw.root, "queue")
                if reason == "Permission denied":
                    os.chmod(queue, 0o555)
                else:
                    mount_tmpfs(self, queue, "ro,size=1m,mode=0700")
                gw.start(wait=False)
                self.assertEqual(gw.process.wait(timeout=60), 30)
                text = "Cannot open queue folder %s: %s/env: %s" % (queue, queue, reason)
                self.assertIn(text + ".", gw.log())
                with open(gw.trace) as f:
                    self.assertIn("Error 30: " + text, f.read())

    def test_queue_that_turns_unwritable_gives_451_and_says_why(self):
        gw = self.gateway()
        gw.start()
        msgd = os.path.join(gw.root, "queue", "msgd")
        os.chmod(msgd, 0o555)
        try:
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                gw.send("a@example.org", ["b@example.com"], message("refused"))
            self.assertEqual(refused.exception.smtp_code, 451)
            self.assertTrue(gw.wait_log("RECEIVE: Cannot open queue data file %s/" % msgd))
            self.assertRegex(gw.log(), r"Cannot open queue data file %s/\w+: Permission denied\." % msgd)
        finally:
            os.chmod(msgd, 0o700)
        gw.send("a@example.org", ["b@example.com"], message("accepted"))
        self.assertTrue(gw.relay.wait_count(1))


@unittest.skipUnless(IS_ROOT, "needs root to mount a 20 MB tmpfs for the queue")
class FullDiskTest(unittest.TestCase):
    def test_splits_wait_without_flooding_the_log_while_mail_flows(self):
        gw = Gateway()
        self.addCleanup(gw.close)
        mount_tmpfs(self, os.path.join(gw.root, "queue"), "size=20m,mode=0700")
        gw.drop_control(".c_avir_off")
        gw.drop_control(".c_send_off")
        gw.start()
        self.assertTrue(gw.wait_log('Manager "Send" stopped.'))
        # Fill the queue until it answers 451: every other message goes to
        # two domains (it needs a copy for each to be split).
        body = ("x" * 99 + "\r\n") * 1000
        singles = doubles = 0
        for n in range(400):
            recipients = ["s%d@one.test" % n] if n % 2 else ["d%d@one.test" % n, "d%d@two.test" % n]
            try:
                gw.send("a@example.org", recipients, message("fill %d" % n, body=body))
            except smtplib.SMTPException as refusal:
                self.assertEqual(getattr(refusal, "smtp_code", None), 451, refusal)
                break
            if n % 2:
                singles += 1
            else:
                doubles += 1
        else:
            self.fail("the queue never filled up")
        self.assertGreater(doubles, 20)
        self.assertTrue(gw.wait_log("No space left on device."))
        self.assertTrue(wait_for(lambda: all(f[0] == "3" for f in gw.queue_files()), 60), gw.queue_files())
        before = len(gw.log())

        gw.drop_control(".c_send_on")
        single_recipients = lambda: [r for e, _ in gw.relay.messages() for r in e[1:] if "@one.test" in r and "<s" in r]
        # Mail that needs no split flows while the splits wait for room...
        self.assertTrue(wait_for(lambda: len(single_recipients()) == singles, 90), len(single_recipients()))
        # ...and then every split goes through: nothing is lost.
        self.assertTrue(gw.relay.wait_count(singles + 2 * doubles, 300), len(gw.relay.messages()))
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 30), gw.queue_files())
        log = gw.log()[before:]
        # Each failed split was put off, and a run of one failure is logged
        # once with a count, not once per attempt.
        self.assertGreater(log.count("SPLIT: Error copying data file: No space left on device"), 0)
        self.assertLess(log.count("SPLIT: Error copying data file: No space left on device"), 5, log[-3000:])


class StalledPeerTest(unittest.TestCase):
    def test_a_stalled_message_does_not_hold_back_its_domain(self):
        os.environ["SCRIPTED_PEER_STALL"] = "30"
        self.addCleanup(os.environ.pop, "SCRIPTED_PEER_STALL")
        gw = Gateway(relay=ScriptedRelay)
        self.addCleanup(gw.close)
        gw.drop_control(".c_avir_off")
        gw.start()
        self.assertTrue(gw.wait_log('Manager "Empty" started.'))
        gw.send("a@example.org", ["stall@x.test"], message("stalled"))
        self.assertTrue(gw.wait_log("SEND: Sending data to 127.0.0.1..."))
        started = time.monotonic()
        for n in range(3):
            gw.send("a@example.org", ["r%d@x.test" % n], message("behind %d" % n))
        # The peer holds the first message for 30 s; the others take other
        # sessions (4 per host are allowed) instead of waiting behind it.
        self.assertTrue(gw.relay.wait_count(3, 20), gw.log()[-3000:])
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(sorted(r for rcpts, _ in gw.relay.messages() for r in rcpts),
                         ["r0@x.test", "r1@x.test", "r2@x.test"])
        # The stalled one arrives too, once the peer answers.
        self.assertTrue(gw.relay.wait_count(4, 60))
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 30), gw.queue_files())


class LogLineTest(unittest.TestCase):
    def test_mail_refused_for_the_session_limit_names_its_sender(self):
        gw = Gateway({"MaximalIncomingMessagesPerSession": "1"})
        self.addCleanup(gw.close)
        gw.start()
        with smtplib.SMTP("127.0.0.1", gw.port, timeout=30) as client:
            client.sendmail("first@example.org", ["b@example.com"], message("first"))
            with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
                client.sendmail("second@example.org", ["b@example.com"], message("second"))
            self.assertEqual(refused.exception.smtp_code, 451)
        self.assertTrue(gw.wait_log("Further mailing prohibited for second@example.org, too many messages per session."))



class CorruptEnvelopeTest(unittest.TestCase):
    def test_an_unreadable_envelope_file_goes_to_corrupt_with_a_log_line(self):
        gw = Gateway()
        self.addCleanup(gw.close)
        gw.start()
        queue = os.path.join(gw.root, "queue")
        name = "1" + "A" * 13
        with open(os.path.join(queue, "env", name), "w") as f:
            f.write("not an envelope\n")
        gw.give_to_owner()
        moved = os.path.join(queue, "corrupt", name)
        self.assertTrue(gw.wait_log("Queue: %s cannot be read; moved to %s" % (os.path.join(queue, "env", name), moved)),
                        gw.log())
        self.assertTrue(os.path.exists(moved))
        # Mail goes on beside it.
        gw.send("a@example.org", ["b@example.com"], message("after"))
        self.assertTrue(gw.relay.wait_count(1, 30))
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 30), gw.queue_files())

if __name__ == "__main__":
    unittest.main()

@unittest.skipUnless(IS_ROOT, "needs root to mount a small tmpfs for the queue")
class InterruptedSplitTest(unittest.TestCase):
    def test_restart_on_a_full_disk_delivers_every_recipient_once(self):
        """The state a crash leaves right after a split counted and stored its
        first new envelope; the daemon restarts while the disk is full."""
        gw = Gateway()
        self.addCleanup(gw.close)
        queue = os.path.join(gw.root, "queue")
        mount_tmpfs(self, queue, "size=2m,mode=0700")
        gw.drop_control(".c_avir_off")
        gw.drop_control(".c_send_off")
        gw.start()
        self.assertTrue(gw.wait_log('Manager "Send" stopped.'))
        recipients = ["a@one.test", "b@two.test", "c@three.test"]
        gw.send("a@example.org", recipients, message("split me", body=("y" * 70 + "\r\n") * 700))
        self.assertTrue(wait_for(lambda: any(f[0] == "3" for f in gw.queue_files()), 30), gw.queue_files())
        gw.stop()

        env, msgd = os.path.join(queue, "env"), os.path.join(queue, "msgd")
        source = [f for f in gw.queue_files() if f[0] == "3"][0]
        source_id = source[1:]
        with open(os.path.join(env, source)) as f:
            text = f.read()
        source_data = re.search(r"^F(.*)$", text, re.M).group(1)
        recipient_lines = [line for line in text.splitlines() if line.startswith("R")]
        parts = []
        for n, line in enumerate(recipient_lines):
            part_id, part_data = "PPPPPPPPP%04d" % n, "DDDDDDDDD%04d" % n
            fields = {"N": "N5", "I": "I" + part_id, "F": "F" + part_data}
            lines = [fields.get(l[:1], l) for l in text.splitlines() if not l.startswith("R")]
            parts.append((part_id, part_data, "\n".join(lines + [line]) + "\n"))
        for _, part_data, _ in parts:
            shutil.copy(os.path.join(msgd, source_data), os.path.join(msgd, part_data))
        journal = source_id + "\n" + source_data + "\n" + "".join("-%d\n%s" % (len(t), t) for _, _, t in parts)
        with open(os.path.join(env, "=" + source_id), "w") as f:
            f.write(journal)
        with open(os.path.join(env, "5" + parts[0][0]), "w") as f:
            f.write(parts[0][2])
        os.rename(os.path.join(env, source), os.path.join(env, "4" + source_id))
        with open(os.path.join(env, "4" + source_id), "w") as f:
            f.write(re.sub(r"^N3$", "N4", text, flags=re.M))
        filler = os.path.join(queue, "filler")
        subprocess.run(["dd", "if=/dev/zero", "of=" + filler, "bs=4k"], stderr=subprocess.DEVNULL)
        gw.give_to_owner()

        gw.start()
        # The stored part goes out; the others wait for room.
        self.assertTrue(gw.relay.wait_count(1, 30))
        time.sleep(3)
        self.assertEqual(len(gw.relay.messages()), 1)
        self.assertIn("=" + source_id, gw.queue_files())
        os.unlink(filler)
        self.assertTrue(gw.relay.wait_count(3, 90), gw.relay.messages())
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 30), gw.queue_files())
        delivered = sorted(r.split("<", 1)[1].rstrip(">") for e, _ in gw.relay.messages() for r in e[1:])
        self.assertEqual(delivered, sorted(recipients))
