"""The real daemon under an operator's hands: a queue folder it cannot use, a
queue disk that fills up, a next hop that stalls, and log lines that say
why. The full-disk and read-only cases mount a small tmpfs and need root."""
import os
import pwd
import re
import shutil
import smtplib
import signal
import subprocess
import threading
import time
import unittest

from gateway_harness import IS_ROOT, OWNER, Gateway, ScriptedRelay, free_port, message, stalling_gateway, wait_for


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
                # The daemon's lock in the queue folder is its first file there.
                text = "Cannot open queue folder %s: the lock file %s/vestra.lock cannot be taken: %s" % (
                    queue, queue, reason)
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
        gw = stalling_gateway(self, 30)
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


    def test_a_next_hop_that_answers_the_dot_late_gets_one_copy(self):
        """The next hop answers the end of the message long after ReadTimeout
        (a content filter checks it first): the gateway waits
        SendingDataTerminationTimeout for that reply, and the message
        arrives once and leaves the queue, not put off to be sent again."""
        gw = stalling_gateway(self, 8, {"ReadTimeout": "1"})
        gw.send("a@example.org", ["stall@x.test"], message("late"))
        self.assertTrue(gw.relay.wait_count(1, 60), gw.log()[-3000:])
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 60), gw.queue_files())
        self.assertNotIn("temporary failed", gw.log())
        self.assertEqual(len(gw.relay.messages()), 1)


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

    def test_a_recipient_refused_at_rcpt_reads_so(self):
        """The next hop takes one recipient and refuses the other at RCPT TO:
        the log says the data went to the one it took, and nothing to the
        other."""
        gw = Gateway(relay=ScriptedRelay)
        self.addCleanup(gw.close)
        gw.drop_control(".c_avir_off")
        gw.start()
        self.assertTrue(gw.wait_log('Manager "Empty" started.'))
        gw.send("a@example.org", ["ok@x.test", "unknown@x.test"], message("one refused"))
        self.assertTrue(gw.relay.wait_count(1, 60))
        self.assertTrue(gw.wait_log("refused at RCPT TO, no data sent", 30), gw.log()[-3000:])
        log = gw.log()
        self.assertRegex(log, r"\w+: SEND: 127\.0\.0\.1 refused 1 of 2 recipients at RCPT TO; the data was sent to "
                              r"the 1 it accepted only\.")
        self.assertRegex(log, r"DELIVERED, rcpt=<unknown@x\.test>, server=<127\.0\.0\.1>, size=\d+, status=Failed "
                              r"\(refused at RCPT TO, no data sent: 550 5\.1\.1 User unknown\)")
        self.assertNotIn("partially failed", log)
        # The message went to the one accepted; the sender's report of the
        # refused one is the only other mail.
        self.assertTrue(wait_for(lambda: len(gw.relay.messages()) >= 2, 30), gw.relay.messages())
        self.assertEqual(sorted(rcpts for rcpts, _ in gw.relay.messages()), [["a@example.org"], ["ok@x.test"]])



def thread_ids(pid):
    """The real, effective, saved and file-system user and group ids of every
    thread of the process."""
    ids = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
        ids[task] = (tuple(int(n) for n in fields["Uid"].split()), tuple(int(n) for n in fields["Gid"].split()))
    return ids


def listening_inode(port):
    """The inode of the socket listening on 127.0.0.1:port (None if none)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == "0100007F:%04X" % port and fields[3] == "0A":
                return fields[9]
    return None


def root_files(folder):
    """Paths under the folder that belong to root, aside from the capture
    relay's and the templates, which stay root's as an installation keeps
    them."""
    found = []
    for parent, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if not (parent == folder and d in ("delivered", "etc"))]
        for name in dirs + files:
            path = os.path.join(parent, name)
            try:
                if os.lstat(path).st_uid == 0:
                    found.append(path)
            except FileNotFoundError:
                pass  # taken by the daemon meanwhile
    return found


def held_low_port():
    """A free port below 1024 of 127.0.0.1, held like free_port's."""
    import random
    import socket
    for port in random.sample(range(600, 1024), 424):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        return s, port
    raise RuntimeError("no free port below 1024")


@unittest.skipUnless(IS_ROOT, "the daemon gives up root only when it is started as root")
class ReloadOwnerTest(unittest.TestCase):
    """Reloads under load: no thread of the daemon ever runs as root again
    after its start, so every file it makes is its owner user's; the
    listening socket stays, so no client is reset; and a new low port is still
    bound."""

    def test_reloads_under_load_make_no_file_of_root_and_lose_no_mail(self):
        # Sessions that ended count against the limit per address until the
        # listener's next pass: only the reloads may refuse a client here.
        replacements = {"MaximalIncomingSessionsPerIP": "100"}
        gw = Gateway(replacements)
        self.addCleanup(gw.close)
        gw.start()
        owner = pwd.getpwnam(OWNER)
        pid = gw.process.pid
        for task, (uids, gids) in thread_ids(pid).items():
            self.assertEqual(uids, (owner.pw_uid,) * 4, "thread %s can become root again" % task)
            self.assertEqual(gids, (owner.pw_gid,) * 4, "thread %s" % task)
        inode = listening_inode(gw.port)
        self.assertIsNotNone(inode)

        stop = threading.Event()
        accepted, failures, seen_root = [], [], set()

        def keep_sending(worker):
            n = 0
            while not stop.is_set() and n < 300:
                try:
                    gw.send("a@example.org", ["w%d.%d@example.com" % (worker, n)], message("load %d %d" % (worker, n)))
                    accepted.append((worker, n))
                except (smtplib.SMTPException, OSError) as failure:
                    failures.append(repr(failure))
                n += 1

        senders = [threading.Thread(target=keep_sending, args=(w,)) for w in range(3)]
        for sender in senders:
            sender.start()
        try:
            for n in range(1, 9):
                gw.process.send_signal(signal.SIGHUP)
                self.assertTrue(wait_for(lambda: (seen_root.update(root_files(gw.root)),
                                                  gw.log().count("Changing settings completed.") == n)[1], 60),
                                gw.log()[-3000:])
        finally:
            stop.set()
            for sender in senders:
                sender.join(120)
        self.assertEqual(failures, [])
        self.assertGreater(len(accepted), 10)
        self.assertTrue(gw.relay.wait_count(len(accepted), 120), (len(accepted), len(gw.relay.messages())))
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 60), gw.queue_files())
        seen_root.update(root_files(gw.root))
        self.assertEqual(sorted(seen_root), [])
        self.assertEqual(listening_inode(gw.port), inode, "the listening socket was opened again")
        self.assertEqual(gw.log().count("RECEIVE: Listening on 127.0.0.1:%d started." % gw.port), 1)

        # A new address below 1024 is bound on a reload all the same, by the
        # helper that kept root for it alone.
        holder, low = held_low_port()
        self.addCleanup(holder.close)
        text = gw.config_text(replacements).replace("ListenOn=127.0.0.1:%d" % gw.port,
                                          "ListenOn=127.0.0.1:%d\nListenOn=127.0.0.1:%d" % (gw.port, low))
        with open(gw.config, "w") as f:
            f.write(text)
        gw.give_to_owner()
        gw.process.send_signal(signal.SIGHUP)
        self.assertTrue(gw.wait_log("RECEIVE: Listening on 127.0.0.1:%d started." % low), "\n".join(l for l in gw.log().splitlines() if "isten" in l or "ettings" in l or "onfig" in l)[-3000:])
        with smtplib.SMTP("127.0.0.1", low, timeout=30) as client:
            client.sendmail("a@example.org", ["low@example.com"], message("low port"))
        self.assertTrue(gw.relay.wait_count(len(accepted) + 1))
        self.assertEqual(listening_inode(gw.port), inode)
        self.assertEqual({ids for ids in thread_ids(pid).values()}, {((owner.pw_uid,) * 4, (owner.pw_gid,) * 4)})

        # With its helper killed, the daemon says so and binds what its own
        # user may: a new port above 1024 still takes mail.
        helper = [child for child, comm in children(pid) if comm == "vestra-helper"]
        self.assertEqual(len(helper), 1, children(pid))
        os.kill(helper[0], signal.SIGKILL)
        high = free_port()
        with open(gw.config, "w") as f:
            f.write(text.replace("ListenOn=127.0.0.1:%d\n" % low, "ListenOn=127.0.0.1:%d\nListenOn=127.0.0.1:%d\n" %
                                 (low, high)))
        gw.give_to_owner()
        gw.process.send_signal(signal.SIGHUP)
        self.assertTrue(gw.wait_log("RECEIVE: Listening on 127.0.0.1:%d started." % high), gw.log()[-3000:])
        self.assertEqual(gw.log().count("The privileged helper vestra-helper is gone"), 1)
        with smtplib.SMTP("127.0.0.1", high, timeout=30) as client:
            client.sendmail("a@example.org", ["high@example.com"], message("high port"))
        self.assertTrue(gw.relay.wait_count(len(accepted) + 2))
        self.assertEqual(gw.stop(), 0)


def children(pid):
    out = subprocess.run(["ps", "--ppid", str(pid), "-o", "pid=,comm="], capture_output=True, text=True).stdout
    return [(int(line.split()[0]), line.split()[1]) for line in out.splitlines() if line.strip()]


def alive(pid):
    """Whether the process runs still (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class EngineReportTest(unittest.TestCase):
    """What the engine processes meet, and the daemon does about it, reaches
    vestra.log once: a checked-objects database they cannot use, and engine
    processes killed under the daemon."""

    def setUp(self):
        self.gw = Gateway()
        self.addCleanup(self.gw.close)
        self.database = os.path.join(self.gw.root, "skanter", "vestra.sfdb")

    def scan(self, subject):
        gw = self.gw
        before = gw.log().count("SCANNED")
        gw.send("a@example.org", ["b@example.com"],
                b"Subject: %s\r\nContent-Type: application/octet-stream\r\n\r\nMZ %s\r\n" %
                (subject.encode(), subject.encode()))
        self.assertTrue(wait_for(lambda: gw.log().count("SCANNED") > before, 60), gw.log()[-3000:])

    def put(self, kind):
        """Puts the database file in place as the case has it."""
        path = self.database
        for leftover in (path, path + "_Lock"):
            if os.path.isdir(leftover) and not os.path.islink(leftover):
                os.rmdir(leftover)
            elif os.path.lexists(leftover):
                os.unlink(leftover)
        owner = pwd.getpwnam(OWNER) if IS_ROOT else None
        if kind == "link":
            os.symlink(os.path.join(self.gw.root, "elsewhere.sfdb"), path)
        elif kind == "folder":
            os.mkdir(path)
        elif kind == "fifo":
            os.mkfifo(path)
        else:
            with open(path, "wb") as f:
                f.write(b"\x07" * 5000 if kind == "damaged" else b"")
            os.chmod(path, 0o666 if kind == "writable by others" else 0o640)
        if owner and kind != "root's":
            os.lchown(path, owner.pw_uid, owner.pw_gid)

    def test_a_database_the_engine_cannot_use_is_logged_once(self):
        gw = self.gw
        cases = [("link", "not used (it is a symbolic link): files are scanned without it."),
                 ("folder", "not used (it is a folder): files are scanned without it."),
                 ("fifo", "not used (it is a FIFO): files are scanned without it."),
                 ("writable by others", "not used (users other than the engine's may write it)"),
                 ("damaged", "is damaged (0x")]
        if IS_ROOT:
            cases.append(("root's", "not used (it belongs to root, not to the engine's user)"))
        self.put(cases[0][0])
        gw.start()
        for n, (kind, text) in enumerate(cases):
            with self.subTest(kind):
                if n > 0:
                    # New bases make new scanning processes, which open the
                    # database anew.
                    self.put(kind)
                    before = gw.log().count("Reloading Anti-Virus bases completed.")
                    gw.drop_control(".c_db_reload")
                    self.assertTrue(wait_for(lambda: gw.log().count("Reloading Anti-Virus bases completed.") > before,
                                             60))
                line = "Anti-Virus engine: checked-objects database file %s %s" % (self.database, text)
                for m in range(3):
                    self.scan("%s %d" % (kind, m))
                self.assertTrue(gw.wait_log(line), gw.log()[-3000:])
                self.assertEqual(gw.log().count(line), 1, gw.log()[-3000:])
                self.assertNotIn('status="ERROR"', gw.log())

    def test_engine_processes_killed_are_logged_and_their_checks_made_again(self):
        gw = self.gw
        gw.start()
        self.scan("first")
        engine = [pid for pid, comm in children(gw.process.pid) if comm != "vestra-helper"]
        self.assertEqual(len(engine), 1, children(gw.process.pid))
        # Every process below the engine manager (its scan server and the
        # scanning processes): the next check meets them dead.
        below = [pid for pid, _ in children(engine[0])]
        below += [grandchild for pid in below for grandchild, _ in children(pid)]
        self.assertTrue(below)
        for pid in below:
            os.kill(pid, signal.SIGKILL)
        self.scan("after the scanning processes")
        self.assertTrue(gw.wait_log("(killed or crashed)"), gw.log()[-3000:])
        # The engine manager itself. Its scan server ends when it notices,
        # which may be after one more check it still served: the check that
        # must find the manager gone comes once nothing of it is left.
        left = [pid for pid, _ in children(engine[0])]
        left += [grandchild for pid in left for grandchild, _ in children(pid)]
        os.kill(engine[0], signal.SIGKILL)
        self.assertTrue(wait_for(lambda: not any(alive(pid) for pid in [engine[0]] + left), 30))
        self.scan("after the manager")
        self.assertTrue(gw.wait_log("Anti-Virus engine: the engine manager process was gone (killed or crashed): a new "
                                    "one is started and the bases are loaded again."), gw.log()[-3000:])
        self.assertEqual(gw.log().count("the engine manager process was gone"), 1)
        self.assertNotIn('status="ERROR"', gw.log())
        self.assertTrue(gw.relay.wait_count(3))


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
