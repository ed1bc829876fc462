"""The real daemon, as its owner user, with queue files it cannot take:
envelopes it may not read must not stop a stage, and damaged ones go to the
corrupt folder with their messages, never lost."""
import os
import re
import unittest

from gateway_harness import DAEMON_USER, IS_ROOT, Gateway, message, wait_for

SENDER = "a@example.org"


def envelope_text(envelope_id, data_name, size, subject):
    """An envelope file as the daemon writes it, waiting to be checked."""
    return ("N1\nI%s\nA0\nD\nF%s\nZ%d\nB0\nY0\nS%s\nT0\nL0\nX0\nM\nC<%s@example.org>\nK127.0.0.1\n"
            "R<b@example.com>\n" % (envelope_id, data_name, size, SENDER, subject.replace(" ", ".")))


class QueueFaultTest(unittest.TestCase):
    def gateway(self):
        gw = Gateway(owner=DAEMON_USER)
        self.addCleanup(gw.close)
        self.queue = os.path.join(gw.root, "queue")
        self.env, self.msgd = os.path.join(self.queue, "env"), os.path.join(self.queue, "msgd")
        self.corrupt = os.path.join(self.queue, "corrupt")
        return gw

    def corrupt_files(self):
        try:
            return sorted(os.listdir(self.corrupt))
        except FileNotFoundError:
            return []

    @unittest.skipUnless(IS_ROOT, "needs root to give envelope files to root")
    def test_envelopes_the_daemon_cannot_read_do_not_stop_scanning(self):
        """Four envelopes of root first in the folder's order, 56 others
        behind them: all 56 are scanned and delivered; each of the four is
        logged once, and set aside with its data file."""
        gw = self.gateway()
        os.makedirs(self.env)
        os.makedirs(self.msgd)
        subjects = {}
        for n in range(60):
            envelope_id, data_name = "E%012d" % n, "D%012d" % n
            subjects[envelope_id] = "waiting %d" % n
            data = message(subjects[envelope_id])
            with open(os.path.join(self.msgd, data_name), "wb") as f:
                f.write(data)
            with open(os.path.join(self.env, "1" + envelope_id), "w") as f:
                f.write(envelope_text(envelope_id, data_name, len(data), subjects[envelope_id]))
        gw.give_to_owner()
        unreadable = [name for name in os.listdir(self.env) if name.startswith("1")][:4]
        for name in unreadable:
            os.chown(os.path.join(self.env, name), 0, 0)
            os.chmod(os.path.join(self.env, name), 0o600)

        gw.start()
        self.assertTrue(gw.relay.wait_count(56, 120), len(gw.relay.messages()))
        arrived = sorted(re.search(rb"^Subject: (.*)\r$", data, re.M).group(1).decode()
                         for _, data in gw.relay.messages())
        self.assertEqual(arrived, sorted(s for i, s in subjects.items() if "1" + i not in unreadable))
        for name in unreadable:
            path = os.path.join(self.env, name)
            self.assertEqual(gw.log().count("Queue: %s cannot be read: Permission denied." % path), 1, gw.log())
        moved = ["Queue: %s cannot be read (Permission denied); moved to %s" % (os.path.join(self.env, name),
                                                                                os.path.join(self.corrupt, name))
                 for name in unreadable]
        self.assertTrue(wait_for(lambda: all(line in gw.log() for line in moved), 60), gw.log())
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 30), gw.queue_files())

        # What they name cannot be read, but nothing else names the data
        # files beside them: the next start sets those aside too.
        gw.stop()
        gw.start()
        data_names = ["D" + name[2:] for name in unreadable]
        self.assertTrue(wait_for(lambda: self.corrupt_files() == sorted(unreadable + data_names), 30),
                        self.corrupt_files())
        self.assertEqual(os.listdir(self.msgd), [])
        for name in data_names:
            with open(os.path.join(self.corrupt, name), "rb") as f:
                self.assertEqual(f.read(), message(subjects["E" + name[1:]]))

    def test_damaged_envelopes_go_to_corrupt_with_their_messages(self):
        """Envelopes damaged while they wait for the split (delivery is off,
        which holds them there): each goes to the corrupt folder with one log
        line, its data file beside it; none is sent, dropped or retried for
        ever. The one whose text still names its sender and recipient tells
        the sender, without the message."""
        damages = {
            "random bytes": lambda text: "\x07\x1b[2J?\x7f" * 30,
            "empty": lambda text: "",
            "cut after its id line": lambda text: re.match(r"N\d\nI[^\n]*\n", text).group(0),
            "data file line removed": lambda text: re.sub(r"(?m)^F.*\n", "", text),
            "recipient lines removed": lambda text: re.sub(r"(?m)^R.*\n", "", text),
        }
        gw = self.gateway()
        gw.drop_control(".c_send_off")
        gw.start()
        self.assertTrue(gw.wait_log('Manager "Send" stopped.'))
        for kind in damages:
            gw.send(SENDER, ["b@example.com"], message(kind))
        self.assertTrue(wait_for(lambda: len([f for f in gw.queue_files() if f[0] == "3"]) == len(damages), 60),
                        gw.queue_files())
        gw.stop()

        kinds = {}
        for name in gw.queue_files():
            with open(os.path.join(self.env, name)) as f:
                text = f.read()
            data_name = re.search(r"(?m)^F(.*)$", text).group(1)
            with open(os.path.join(self.msgd, data_name), "rb") as f:
                kind = re.search(rb"(?m)^Subject: (.*)\r$", f.read()).group(1).decode()
            kinds[kind] = (name, data_name)
            with open(os.path.join(self.env, name), "w") as f:
                f.write(damages[kind](text))

        gw.start()
        for kind, (name, data_name) in kinds.items():
            line = "Queue: %s cannot be read; moved to %s" % (os.path.join(self.env, name),
                                                              os.path.join(self.corrupt, name))
            self.assertTrue(gw.wait_log(line, 30), (kind, gw.log()))
            self.assertEqual(gw.log().count(os.path.join(self.env, name)), 1, (kind, gw.log()))
        names = sorted(n for pair in kinds.values() for n in pair)
        self.assertTrue(wait_for(lambda: self.corrupt_files() == names, 30), self.corrupt_files())
        for kind, (name, data_name) in kinds.items():
            with open(os.path.join(self.corrupt, data_name), "rb") as f:
                self.assertTrue(f.read().endswith(message(kind)), kind)
        self.assertTrue(gw.relay.wait_count(1, 60), gw.log()[-3000:])
        self.assertTrue(wait_for(lambda: gw.queue_files() == [] and os.listdir(self.msgd) == [], 30),
                        gw.queue_files())
        [(envelope, report)] = gw.relay.messages()
        self.assertIn(envelope[0], ("MAIL FROM:<>", "MAIL FROM:<<>>"))
        self.assertEqual(envelope[1:], ["RCPT TO:<%s>" % SENDER])
        self.assertIn(b"<b@example.com>: 5.3.0\r\n    set aside by the gateway: its envelope file is damaged\r\n",
                      report)
        self.assertNotIn(b"Subject: data file line removed", report)
        self.assertEqual(gw.process.poll(), None)


PRELOAD = os.path.join(os.environ.get("VESTRA_BUILD_DIR", ""), "common", "testing", "libfile_faults_preload.so")


def queued_text(state, envelope_id, data_name, size, subject, recipients):
    """An envelope file as the daemon writes it, in `state`."""
    return (envelope_text(envelope_id, data_name, size, subject).replace("N1\n", "N%s\n" % state, 1)
            .replace("R<b@example.com>\n", "".join("R<%s>\n" % r for r in recipients)))


@unittest.skipUnless(os.path.exists(PRELOAD), "the test library file_faults is not built")
class RecoveryReadFaultTest(unittest.TestCase):
    """A crash left a queue with an envelope waiting to be sent, one being
    sent and a split that counted (its journal, its source, no part stored).
    At the next start one open or read of one kind of those files fails
    once with an I/O error (at its first or its second read): that run
    moves nothing aside and drops nothing, and after a start without faults
    every recipient has got the message once, and nobody was told of a
    failure."""
    RECIPIENTS = {"waiting@example.com": "5", "sending@example.com": "6"}
    SPLIT = ["a@one.test", "b@two.test"]

    def make_queue(self, gw):
        env, msgd = os.path.join(gw.root, "queue", "env"), os.path.join(gw.root, "queue", "msgd")
        os.makedirs(env)
        os.makedirs(msgd)

        def put(state, n, recipients, name=None):
            envelope_id, data_name = "E%012d" % n, "D%012d" % n
            data = message("fault %d" % n)
            with open(os.path.join(msgd, data_name), "wb") as f:
                f.write(data)
            text = queued_text(state, envelope_id, data_name, len(data), "fault %d" % n, recipients)
            if name is not None:
                with open(os.path.join(env, name + envelope_id), "w") as f:
                    f.write(text)
            return envelope_id, data_name, text

        for n, (recipient, state) in enumerate(self.RECIPIENTS.items()):
            put(state, n, [recipient], state)
        source_id, source_data, _ = put("4", 10, self.SPLIT, "4")
        parts = [put("5", 11 + n, [r]) for n, r in enumerate(self.SPLIT)]
        with open(os.path.join(env, "=" + source_id), "w") as f:
            f.write(source_id + "\n" + source_data + "\n" + "".join("-%d\n%s" % (len(t), t) for _, _, t in parts))
        gw.give_to_owner()

    def test_a_read_that_fails_once_during_recovery_costs_nothing(self):
        # (files, calls, calls that pass first). Recovery reads the journal
        # to mark its stored parts (looking for each part's file in every
        # state: two opens of each state's names), then every file for the
        # orphan pass, then the held states to put them back.
        cases = [
            ("=*", "open", 1), ("=*", "read", 0),
            ("5*", "open", 2), ("5*", "read", 0),
            ("6*", "open", 2), ("6*", "open", 3), ("6*", "read", 1),
            ("4*", "open", 2),
        ]
        gateways = []
        for files, calls, skip in cases:
            gw = Gateway(owner=DAEMON_USER)
            self.addCleanup(gw.close)
            self.make_queue(gw)
            gw.fault_log = os.path.join(gw.root, "faults.log")
            gw.env.update(LD_PRELOAD=PRELOAD, VESTRA_FAULT_CALLS=calls, VESTRA_FAULT_ERRNO="EIO",
                          VESTRA_FAULT_PATH="*/queue/env/" + files, VESTRA_FAULT_SKIP=str(skip),
                          VESTRA_FAULT_COUNT="1", VESTRA_FAULT_LOG=gw.fault_log)
            if os.environ.get("VESTRA_SANITIZED") in ("1", "ON", "TRUE", "true"):
                gw.env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
            gw.start()
            gateways.append(((files, calls, skip), gw))
        expected = sorted(list(self.RECIPIENTS) + self.SPLIT)
        for case, gw in gateways:
            with self.subTest(case):
                self.assertTrue(wait_for(lambda: os.path.exists(gw.fault_log), 30), gw.log()[-3000:])
                # The split is finished once its journal is read.
                self.assertTrue(wait_for(lambda: not any(f[0] == "=" for f in gw.queue_files()), 60),
                                gw.queue_files())
                gw.stop()
                self.assertFalse(os.path.exists(os.path.join(gw.root, "queue", "corrupt")), gw.log()[-3000:])
                gw.env = {}
                gw.start()
        for case, gw in gateways:
            with self.subTest(case):
                self.assertTrue(gw.relay.wait_count(len(expected), 120), gw.log()[-3000:])
                self.assertTrue(wait_for(lambda: gw.queue_files() == [], 30), gw.queue_files())
                delivered = sorted(r.split("<", 1)[1].rstrip(">") for e, _ in gw.relay.messages() for r in e[1:])
                self.assertEqual(delivered, expected)
                self.assertFalse(gw.log_has("set aside"), gw.log()[-3000:])
                self.assertEqual(os.listdir(os.path.join(gw.root, "queue", "msgd")), [])
                gw.stop()


class HeldReportTest(unittest.TestCase):
    """What a kill -9 leaves between the store of a delay notice or expiry
    report (held for its message) and the message's mark or end: the next
    start sends the report only when the message's step was stored, so that
    a report the message still makes is never sent twice, and one it made
    is never lost."""

    def test_a_held_report_goes_with_its_messages_step(self):
        gw = Gateway(owner=DAEMON_USER)
        self.addCleanup(gw.close)
        env, msgd = os.path.join(gw.root, "queue", "env"), os.path.join(gw.root, "queue", "msgd")
        os.makedirs(env)
        os.makedirs(msgd)

        def put(name, envelope_id, data_name, subject, sender, recipients, marked=False):
            data = message(subject)
            with open(os.path.join(msgd, data_name), "wb") as f:
                f.write(data)
            text = queued_text("5", envelope_id, data_name, len(data), subject, recipients).replace("S%s\n" % SENDER,
                                                                                                     "S%s\n" % sender)
            if marked:
                text = text.replace("\nY0\n", "\nY1\n")
            with open(os.path.join(env, name), "w") as f:
                f.write(text.replace("N5\n", "N3\n") if name[0] == "^" else text)

        # (message, its file: none when it ended, its delay-notice mark, the report's mark, sent)
        rows = [("ended", False, False, "e", True), ("not ended", True, False, "e", False),
                ("marked", True, True, "d", True), ("not marked", True, False, "d", False)]
        expected = []
        for n, (name, present, marked, mark, sent) in enumerate(rows):
            message_id, report_id = "M%012d" % n, "R%012d" % n
            if present:
                put("5" + message_id, message_id, "D%012d" % n, name, SENDER, ["%s@example.com" % n], marked)
                expected.append(("a@example.org", "%s@example.com" % n))
            put("^%s%s%s" % (message_id, mark, report_id), report_id, "Q%012d" % n, "report " + name, "",
                [SENDER])
            if sent:
                expected.append(("", SENDER))
        gw.give_to_owner()
        gw.start()
        self.assertTrue(gw.relay.wait_count(len(expected), 60), gw.log()[-3000:])
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 30), gw.queue_files())
        got = sorted((e[0].split(":", 1)[1].split()[0].strip("<>"), r.split("<", 1)[1].rstrip(">"))
                     for e, _ in gw.relay.messages() for r in e[1:])
        self.assertEqual(got, sorted(expected))


if __name__ == "__main__":
    unittest.main()
