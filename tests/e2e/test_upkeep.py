"""The real daemon kept running by an operator: control files that follow
each other, a next hop that closes a connection kept for the next message,
and what a daemon killed with SIGKILL leaves for the next start."""
import base64
import io
import os
import signal
import smtplib
import socket
import subprocess
import threading
import unittest
import zipfile

import test_startup
from gateway_harness import IS_ROOT, Gateway, message, port_open, wait_for


class ControlOrderTest(unittest.TestCase):
    """Control files act in the order they were dropped: the last one wins."""

    def setUp(self):
        self.gw = Gateway()
        self.addCleanup(self.gw.close)
        self.gw.drop_control(".c_avir_off")
        self.gw.start()

    def drop_both(self, first, second):
        """Drops the two files half a second apart and waits until both are taken."""
        gw = self.gw
        paths = [gw.drop_control(first)]
        wait_for(lambda: False, 0.5)
        paths.append(gw.drop_control(second))
        self.assertTrue(wait_for(lambda: not any(os.path.exists(p) for p in paths), 15), first + ", " + second)

    def test_the_file_dropped_last_wins_and_each_action_is_logged(self):
        gw = self.gw
        self.assertTrue(gw.wait_log("Control file .c_avir_off: stopping scanning, mail now passes unchecked."))
        self.drop_both(".c_send_off", ".c_send_on")
        self.drop_both(".c_recv_off", ".c_recv_on")
        for line in ("Control file .c_send_off: stopping delivery.", "Control file .c_send_on: starting delivery.",
                     "Control file .c_recv_off: stopping receiving.",
                     "Control file .c_recv_on: starting to receive."):
            self.assertTrue(gw.wait_log(line), line)
        log = gw.log()
        self.assertLess(log.index("Control file .c_send_off:"), log.index("Control file .c_send_on:"))
        # Receiving and delivery run: a message goes through.
        self.assertTrue(wait_for(lambda: port_open(gw.port)))
        gw.send("a@example.org", ["b@example.com"], message("after the switches"))
        self.assertTrue(gw.relay.wait_count(1), gw.log()[-3000:])

    def test_on_then_off_leaves_delivery_stopped(self):
        gw = self.gw
        self.drop_both(".c_send_on", ".c_send_off")
        self.assertTrue(gw.wait_log('Manager "Send" stopped.'))
        gw.send("a@example.org", ["b@example.com"], message("held"))
        self.assertTrue(wait_for(lambda: any(f.startswith("3") for f in gw.queue_files())), gw.queue_files())
        self.assertEqual(gw.relay.messages(), [])


class HangingUpPeer:
    """A next hop that closes each connection right after it accepted the
    first message on it, as one that restarts or ends idle sessions does.
    Each message as <n>.eml and <n>.env in the folder; .connections counts
    the sessions it had."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.count = 0
        self.connections = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self.session, args=(conn,), daemon=True).start()

    def session(self, conn):
        with conn, conn.makefile("rb") as lines:
            conn.settimeout(30)
            conn.sendall(b"220 hangup.example.com ESMTP\r\n")
            envelope = []
            for line in lines:
                verb = line[:4].upper()
                if verb in (b"EHLO", b"HELO"):
                    conn.sendall(b"250 hangup.example.com\r\n")
                elif verb in (b"MAIL", b"RCPT"):
                    envelope.append(line.decode().strip())
                    conn.sendall(b"250 OK\r\n")
                elif verb == b"DATA":
                    conn.sendall(b"354 go on\r\n")
                    data = b"".join(iter(lambda: lines.readline(), b".\r\n"))
                    self.store(envelope, data)
                    conn.sendall(b"250 2.0.0 accepted\r\n")
                    conn.shutdown(socket.SHUT_RDWR)
                    return
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 OK\r\n")

    def store(self, envelope, data):
        with self.lock:
            self.count += 1
            base = os.path.join(self.folder, str(self.count))
        with open(base + ".env", "w") as f:
            f.write("\n".join(envelope) + "\n")
        with open(base + ".eml", "wb") as f:
            f.write(data)

    def messages(self):
        names = sorted((n for n in os.listdir(self.folder) if n.endswith(".eml")), key=lambda n: int(n[:-4]))
        result = []
        for name in names:
            with open(os.path.join(self.folder, name), "rb") as f:
                result.append(f.read())
        return result

    def wait_count(self, count, timeout=30.0):
        return wait_for(lambda: len(self.messages()) >= count, timeout)

    def stop(self):
        self.listener.close()


class ReusedConnectionTest(unittest.TestCase):
    def test_a_connection_the_next_hop_closed_meanwhile_costs_no_retry(self):
        # One session for the next hop: the second message goes on the
        # connection that carried the first one.
        gw = Gateway({"MaximalOutgoingSessionsPerHost": "1"}, relay=HangingUpPeer)
        self.addCleanup(gw.close)
        gw.drop_control(".c_avir_off")
        gw.drop_control(".c_send_off")
        gw.start()
        self.assertTrue(gw.wait_log('Manager "Send" stopped.'))
        for n in range(2):
            gw.send("a@example.org", ["r%d@example.com" % n], message("kept connection %d" % n))
        self.assertTrue(wait_for(lambda: len([f for f in gw.queue_files() if f.startswith("3")]) == 2),
                        gw.queue_files())
        gw.drop_control(".c_send_on")
        # Both arrive now, not after the first retry time (30 minutes).
        self.assertTrue(gw.relay.wait_count(2, 60), gw.log()[-3000:])
        self.assertTrue(gw.wait_log("was closed before it answered; sending again on a new connection."))
        self.assertNotIn("failed due to a communication error", gw.log())
        self.assertEqual(gw.relay.connections, 2)
        subjects = sorted(line for m in gw.relay.messages() for line in m.split(b"\r\n") if line.startswith(b"Subject:"))
        self.assertEqual(subjects, [b"Subject: kept connection 0", b"Subject: kept connection 1"])


@unittest.skipUnless(IS_ROOT, "the engine runs as another user only under a daemon that runs as root")
class LeftoverEngineFolderTest(unittest.TestCase):
    """A daemon that runs as root without an owner change hands its engine
    socket folder to the engine's user; the next start removes the folder a
    daemon killed with SIGKILL left."""
    ENGINE_UID = test_startup.EngineUserTest.ENGINE_UID
    start_as_root = test_startup.EngineUserTest.start_as_root

    def setUp(self):
        self.gw = Gateway()
        self.addCleanup(self.gw.close)
        self.temp = os.path.join(self.gw.root, "tmp")
        os.makedirs(self.temp)
        os.chmod(self.temp, 0o1777)
        saved = os.environ.get("TMP")
        os.environ["TMP"] = self.temp
        self.addCleanup(lambda: os.environ.pop("TMP") if saved is None else os.environ.update(TMP=saved))

    def engine_folders(self, pid):
        return [n for n in os.listdir(self.temp) if n.startswith("zumengine.%d." % pid)]

    def start(self):
        process = self.start_as_root(True)
        self.assertTrue(wait_for(lambda: self.gw.log().count("Initializing completed.") > self.started
                                 or process.poll() is not None, 60), "vestra did not start")
        self.assertIsNone(process.poll())
        self.started += 1
        return process

    def test_the_engine_folder_of_a_killed_daemon_goes_at_the_next_start(self):
        self.started = 0
        killed = self.start()
        # The wrapper execs the daemon: its pid is the daemon's.
        folders = self.engine_folders(killed.pid)
        self.assertEqual(len(folders), 1, os.listdir(self.temp))
        self.assertEqual(os.lstat(os.path.join(self.temp, folders[0])).st_uid, self.ENGINE_UID)
        # A folder of the same pattern whose process still runs stays.
        alive = os.path.join(self.temp, "zumengine.%d.abcdef" % os.getpid())
        os.mkdir(alive)
        os.chown(alive, self.ENGINE_UID, self.ENGINE_UID)
        killed.kill()
        killed.wait(30)
        killed.stderr.close()
        self.assertEqual(self.engine_folders(killed.pid), folders)
        second = self.start()
        self.assertEqual(len(self.engine_folders(second.pid)), 1, os.listdir(self.temp))
        self.assertEqual(self.engine_folders(killed.pid), [])
        self.assertTrue(os.path.isdir(alive))
        second.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait(60), 0)
        self.assertEqual(self.engine_folders(second.pid), [])


class LogLinesTest(unittest.TestCase):
    """Log lines are written as they come, and go to stderr when the log
    file cannot be opened."""

    def setUp(self):
        self.gw = Gateway()
        self.addCleanup(self.gw.close)
        self.gw.drop_control(".c_avir_off")
        self.gw.start()

    def test_a_kill_right_after_the_reply_keeps_the_received_lines(self):
        gw = self.gw
        for n in range(5):
            gw.send("a@example.org", ["b@example.com"], message("logged %d" % n))
        # Killed while the lines of the last second are still in flight for
        # a writer that works once a second: by the time the next hop has
        # the messages, a prompt writer has long written them.
        self.assertTrue(gw.relay.wait_count(5))
        gw.process.kill()
        gw.process.wait(30)
        log = gw.log()
        for n in range(5):
            self.assertIn("RECEIVED, from=<a@example.org>, nrcpt=1", log)
            self.assertIn("message-id=<logged.%d@example.org>" % n, log)

    def test_lines_the_log_file_cannot_take_go_to_stderr(self):
        gw = self.gw
        folder = os.path.join(gw.root, "log")
        os.rename(folder, folder + ".away")
        self.addCleanup(lambda: os.path.isdir(folder + ".away") and os.rename(folder + ".away", folder))
        gw.send("a@example.org", ["b@example.com"], message("while gone"))
        self.assertTrue(gw.relay.wait_count(1))
        os.rename(folder + ".away", folder)
        gw.send("a@example.org", ["b@example.com"], message("back again"))
        self.assertTrue(gw.relay.wait_count(2))
        self.assertTrue(gw.wait_log("message-id=<back.again@example.org>"))
        self.assertEqual(gw.stop(), 0)
        err = gw.process.stderr.read()
        self.assertIn("Cannot open log file %s/vestra.log: No such file or directory" % folder, err)
        self.assertRegex(err, r"RECEIVED, .*message-id=<while.gone@example.org>")
        self.assertNotIn("while.gone", gw.log())
        self.assertIn("Log file %s/vestra.log written again." % folder, gw.log())


class NotificationsOnceTest(unittest.TestCase):
    EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"

    def test_a_message_checked_again_after_a_crash_is_not_notified_twice(self):
        """The state a kill leaves once the notifications of an infected
        message were queued and before the message moved on: the envelope is
        still being checked and carries the mark written before them."""
        gw = Gateway()
        self.addCleanup(gw.close)
        # First the message is queued unchecked, and held.
        gw.drop_control(".c_avir_off")
        gw.drop_control(".c_send_off")
        gw.start()
        self.assertTrue(gw.wait_log('Manager "Send" stopped.'))
        body = (b"Subject: infected\r\nMessage-ID: <infected@example.org>\r\n"
                b"Content-Type: application/octet-stream\r\n\r\n" + self.EICAR + b"\r\n")
        gw.send("alice@example.org", ["bob@example.com"], body)
        self.assertTrue(wait_for(lambda: [f for f in gw.queue_files() if f[0] == "3"]), gw.queue_files())
        self.assertEqual(gw.stop(), 0)
        env = os.path.join(gw.root, "queue", "env")
        (infected,) = gw.queue_files()
        with open(os.path.join(env, infected)) as f:
            text = f.read()
        os.unlink(os.path.join(env, infected))
        with open(os.path.join(env, "2" + infected[1:]), "w") as f:
            f.write(text.replace("N3\n", "N2\n", 1).replace("\nR", "\nW1\nR", 1))
        gw.give_to_owner()
        gw.start()
        # The message is checked again (and blocked, as the sample
        # configuration does); no second set of notifications goes out.
        self.assertTrue(gw.wait_log("BLOCKED, rcpt=<bob@example.com>", 60), gw.log()[-3000:])
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 60), gw.queue_files())
        for kind in ("admin", "sender", "recipient"):
            self.assertTrue(gw.wait_log("Notification for %s not queued again: it was queued before the daemon "
                                        "restarted." % kind))
        wait_for(lambda: False, 2)
        self.assertEqual(gw.relay.messages(), [])
        self.assertNotIn("CREATED, from=", gw.log())


def zip_mail(subject, text, after_a_note=False):
    """A message with a ZIP, the kind of file the cache knows: its one part,
    or the second after a note (so that the daemon checks it as the
    message's second file)."""
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as z:
        # A fixed date: the same text gives the same bytes.
        z.writestr(zipfile.ZipInfo("report.txt", (2026, 12, 14, 10, 0, 0)), text)
    attachment = (b"Content-Type: application/zip\r\nContent-Transfer-Encoding: base64\r\n"
                  b"Content-Disposition: attachment; filename=report.zip\r\n\r\n" +
                  base64.encodebytes(archive.getvalue()).replace(b"\n", b"\r\n"))
    if not after_a_note:
        return b"Subject: %s\r\n" % subject.encode() + attachment
    return (b"Subject: %s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=cut\r\n\r\n"
            b"--cut\r\nContent-Type: text/plain\r\n\r\nThe report again.\r\n--cut\r\n%s--cut--\r\n" %
            (subject.encode(), attachment))


class CheckedObjectsCacheTest(unittest.TestCase):
    def test_an_attachment_sent_again_is_answered_from_the_cache_also_after_a_stop(self):
        """The daemon checks every part under a temporary name of its own,
        new for each message. What the database file shows: it is replaced
        (a new file renamed over it) each time a verdict is stored, and its
        size grows by one record for each file it learns. So the second
        check of the same bytes, answered from the cache, leaves the very
        same file; a check that stored anything would have replaced it."""
        gw = Gateway()
        self.addCleanup(gw.close)
        self.assertIn("\nScanTimeout=180\n", gw.config_text({}))
        database = os.path.join(gw.root, "skanter", "vestra.sfdb")
        text = "".join("line %d of a report\n" % n for n in range(2000))
        other = zip_mail("other", "".join("line %d of another report\n" % n for n in range(2000)))

        def relay(body, count):
            gw.send("a@example.org", ["b@example.com"], body)
            # A check's verdict is stored before its answer: once delivered,
            # the message's checks have left their trace in the file.
            self.assertTrue(gw.relay.wait_count(count, 60), gw.log()[-3000:])

        def state():
            st = os.stat(database)
            return st.st_ino, st.st_mtime_ns, st.st_size

        gw.start()
        relay(zip_mail("report", text, after_a_note=True), 1)
        # Learnt with the sample time-out, and written at once.
        self.assertTrue(wait_for(lambda: os.path.exists(database) and os.path.getsize(database) > 0), database)
        learnt = state()
        # The same ZIP alone in a message: checked as another file of another
        # message, and answered from the cache.
        report = zip_mail("report", text)
        relay(report, 2)
        self.assertEqual(state(), learnt, "the same attachment in a new message was checked anew")
        # Other bytes are learnt: the file is replaced and holds one record more.
        relay(other, 3)
        both = state()
        self.assertGreater(both[2], learnt[2])

        # A stop keeps it, and the next run answers from it.
        with open(database, "rb") as f:
            kept = f.read()
        self.assertEqual(gw.stop(), 0)
        with open(database, "rb") as f:
            self.assertEqual(f.read(), kept)
        gw.start()
        self.assertTrue(wait_for(lambda: gw.log().count("Initializing completed.") == 2 and port_open(gw.port), 60))
        both = state()
        relay(report, 4)
        relay(other, 5)
        self.assertEqual(state(), both, "an attachment learnt before the stop was checked anew")
        self.assertEqual(gw.log().count('status="CLEAN"'), 5)


class DescriptorTest(unittest.TestCase):
    """Sessions within what the open-file limit allows, and 421 for a client
    that comes when no descriptor is left."""

    def greetings(self, gw, count):
        """The first reply line of `count` connections opened and held at once.
        Each waits for its line as long as a loaded machine may take: the
        wait ends with the line."""
        clients, lines = [], []
        try:
            for _ in range(count):
                client = socket.create_connection(("127.0.0.1", gw.port), timeout=60)
                clients.append(client)
            for client in clients:
                try:
                    lines.append(client.makefile("rb").readline()[:3])
                except OSError:
                    lines.append(b"")
        finally:
            for client in clients:
                client.close()
        return lines

    def test_limits_follow_the_descriptors_and_every_client_gets_an_answer(self):
        gw = Gateway({"IncomingSessions": "1024", "OutgoingSessions": "10"})
        self.addCleanup(gw.close)
        command = gw.command
        gw.command = lambda extra: ["prlimit", "--nofile=100:300", "--"] + command(extra)
        gw.start()
        with open("/proc/%d/limits" % gw.process.pid) as f:
            self.assertRegex(f.read(), r"Max open files\s+300\s+300")
        self.assertTrue(gw.wait_log("Open files are limited to 300: sessions lowered to IncomingSessions=77 (of 1024) "
                                    "and OutgoingSessions=1 (of 10)."), gw.log()[-2000:])
        lines = self.greetings(gw, 90)
        self.assertEqual(set(lines), {b"220", b"421"}, lines)
        self.assertLessEqual(lines.count(b"220"), 77)

        # The sessions of the clients just gone end as the daemon reads their
        # end, however long a loaded machine takes: until one has, a new
        # client is rightly answered 421.
        def sent():
            try:
                gw.send("a@example.org", ["b@example.com"], message("within the limits"))
                return True
            except smtplib.SMTPConnectError:
                return False

        self.assertTrue(wait_for(sent, 60))
        self.assertTrue(gw.relay.wait_count(1))

    @unittest.skipUnless(IS_ROOT, "the limit of a running daemon is lowered by root, and only without an owner "
                                  "change")
    @unittest.skipIf(os.environ.get("VESTRA_SANITIZED") == "1",
                     "the sanitizer runtime takes descriptors of its own: four spare ones test nothing there")
    def test_a_client_that_finds_no_descriptor_left_gets_421(self):
        # Only the descriptors may run out: no session limit is met first.
        gw = Gateway({"MaximalIncomingSessionsPerIP": "100", "IncomingSessions": "100"})
        self.addCleanup(gw.close)
        self.gw = gw
        self.ENGINE_UID = test_startup.EngineUserTest.ENGINE_UID
        process = test_startup.EngineUserTest.start_as_root(self, True)
        self.assertTrue(wait_for(lambda: port_open(gw.port) or process.poll() is not None, 60))
        self.assertIsNone(process.poll())
        # The wrapper execs the daemon: its pid is the daemon's. Its count of
        # open descriptors is taken once it has started and the count holds
        # still: one taken while the start still held files open left room
        # for every client on a loaded machine.
        fds = "/proc/%d/fd" % process.pid
        self.assertTrue(wait_for(lambda: gw.log_has("Initializing completed."), 60), gw.log()[-2000:])
        counts = [len(os.listdir(fds))]
        self.assertTrue(wait_for(lambda: counts.append(len(os.listdir(fds))) or counts[-1] == counts[-2], 30,
                                 step=0.5))
        limit = counts[-1] + 4
        subprocess.run(["prlimit", "--pid", str(process.pid), "--nofile=%d:%d" % (limit, limit)], check=True)
        lines = self.greetings(gw, 12)
        # The limit is cut below what the sessions were given at start, so a
        # session already taken on may find no descriptor for its own work;
        # what is tested here is the listener: a connection it cannot take
        # is answered 421, and it says so.
        self.assertIn(b"421", lines)
        # Without a descriptor the log file may not open either: the line
        # is in the log or on stderr. The log is waited for (however long a
        # loaded machine takes to write it); stderr is read once the daemon
        # has ended.
        line = ("RECEIVE: No descriptor left for a new connection (Too many open files: open files are limited to "
                "%d): answered 421." % limit)
        wait_for(lambda: line in gw.log(), 60)
        process.kill()
        process.wait(30)
        err = process.stderr.read()
        self.assertTrue(line in gw.log() or line in err, err[-2000:] + gw.log()[-2000:])

if __name__ == "__main__":
    unittest.main()
