"""Control files, SIGHUP and SIGTERM against the real daemon."""
import os
import re
import signal
import smtplib
import socket
import subprocess
import threading
import time
import unittest

from gateway_harness import ETC, IS_ROOT, Gateway, message, port_open, vestra_env, wait_for

EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def process_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    # A zombie has not been reaped yet: it is gone all the same.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def descendants_of(pid):
    """Every process below pid (the engine manager, its scan server and scanners)."""
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True).stdout
    children = {}
    for line in out.splitlines():
        child, parent = (int(x) for x in line.split())
        children.setdefault(parent, []).append(child)
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


class ControlFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway()
        # A failed start must not leave the capture relay running.
        cls.addClassCleanup(cls.gw.close)
        cls.gw.drop_control(".c_avir_off")
        cls.gw.start()
        assert cls.gw.wait_log('Manager "Empty" started.')

    def control(self, name, uid=None):
        path = self.gw.drop_control(name, uid)
        self.assertTrue(wait_for(lambda: not os.path.exists(path), 15), name + " was not taken")

    def test_receive_off_and_on(self):
        gw = self.gw
        stopped = gw.log().count('Manager "Listen" stopped.')
        started = gw.log().count('Manager "Listen" started.')
        try:
            self.control(".c_recv_off")
            self.assertTrue(wait_for(lambda: gw.log().count('Manager "Listen" stopped.') == stopped + 1))
            self.assertTrue(wait_for(lambda: not port_open(gw.port)))
            # A second one only goes away.
            self.control(".c_recv_off")
            wait_for(lambda: False, 2)
            self.assertEqual(gw.log().count('Manager "Listen" stopped.'), stopped + 1)
        finally:
            self.control(".c_recv_on")
        self.assertTrue(wait_for(lambda: port_open(gw.port)))
        self.assertTrue(wait_for(lambda: gw.log().count('Manager "Listen" started.') == started + 1))

    def test_scanning_off_and_on_switch_managers(self):
        gw = self.gw
        self.control(".c_avir_on")
        self.assertTrue(gw.wait_log('Manager "Empty" stopped.'))
        self.assertTrue(wait_for(lambda: gw.log().count('Manager "Antivirus" started.') == 2))
        self.control(".c_avir_off")
        self.assertTrue(wait_for(lambda: gw.log().count('Manager "Empty" started.') == 2))

    def test_send_off_holds_mail_and_send_on_delivers_it(self):
        gw = self.gw
        self.control(".c_send_off")
        self.assertTrue(gw.wait_log('Manager "Send" stopped.'))
        self.assertIn('Manager "Split" stopped.', gw.log())
        before = len(gw.relay.messages())
        gw.send("a@example.org", ["held@example.com"], message("held"))
        self.assertTrue(wait_for(lambda: any(f.startswith("3") for f in gw.queue_files())), gw.queue_files())
        self.assertEqual(len(gw.relay.messages()), before)
        self.control(".c_send_on")
        self.assertTrue(gw.relay.wait_count(before + 1))

    def test_statistics_dump(self):
        # Other tests of this daemon dump too: wait for this dump's own line,
        # as the file is rewritten in place from its first byte.
        done = "Dumping statistics information completed."
        before = self.gw.log().count(done)
        self.control(".c_stats")
        stat = os.path.join(self.gw.root, "stat", "vestra.stat")
        self.assertTrue(wait_for(lambda: self.gw.log().count(done) > before))
        with open(stat) as f:
            text = f.read()
        self.assertIn("time_processing=", text)

    def test_bases_reload(self):
        """The log names the set loaded at start and after each reload, and
        says whether it changed."""
        gw = self.gw
        loaded = re.compile(r"Anti-Virus bases loaded: dated \d{4}-\d\d-\d\d, \d+ records, identity [0-9a-f]{16}(.*)\.")
        first = loaded.search(gw.log())
        self.assertTrue(first, gw.log()[-3000:])
        self.assertEqual(first.group(1), "")
        before = len(loaded.findall(gw.log()))
        self.control(".c_db_reload")
        self.assertTrue(gw.wait_log("Reloading Anti-Virus bases completed.", 60))
        again = loaded.findall(gw.log())
        self.assertEqual(len(again), before + 1)
        self.assertEqual(again[-1], "; unchanged")

    def test_unknown_and_plain_files(self):
        self.control(".c_whatever")
        plain = os.path.join(self.gw.root, "control", "notes")
        with open(plain, "w"):
            pass
        wait_for(lambda: False, 4)  # one more pass
        self.assertTrue(os.path.exists(plain))

    def test_folder_others_may_write_is_not_obeyed(self):
        gw = self.gw
        folder = os.path.join(gw.root, "control")
        os.chmod(folder, 0o777)
        try:
            path = gw.drop_control(".c_recv_off")
            self.assertTrue(gw.wait_log("Control folder %s ignored" % folder))
            wait_for(lambda: False, 4)  # another pass
            self.assertTrue(os.path.exists(path))
            self.assertTrue(port_open(gw.port))
        finally:
            os.chmod(folder, 0o700)
        # Once the folder is private again the file is taken.
        self.assertTrue(wait_for(lambda: not os.path.exists(path), 15))
        self.assertTrue(wait_for(lambda: not port_open(gw.port)))
        self.control(".c_recv_on")
        self.assertTrue(wait_for(lambda: port_open(gw.port)))

    def passes(self, count):
        """Waits until the control loop has made `count` more passes."""
        for _ in range(count):
            self.control(".c_stats")

    def test_files_dropped_within_one_clock_tick_act_in_the_order_they_came(self):
        """File times move in steps of a clock tick: two files dropped within
        one have the same time, and their names must not decide."""
        gw = self.gw
        folder = os.path.join(gw.root, "control")
        try:
            for attempt in range(3):
                with self.subTest(attempt=attempt):
                    self.assertTrue(wait_for(lambda: port_open(gw.port)))
                    on = gw.drop_control(".c_recv_on")
                    off = gw.drop_control(".c_recv_off")
                    same = os.stat(on).st_mtime_ns
                    os.utime(off, ns=(same, same))
                    self.assertTrue(wait_for(lambda: not os.listdir(folder), 15), os.listdir(folder))
                    # The later one, off, wins.
                    self.assertTrue(wait_for(lambda: not port_open(gw.port)), gw.log()[-2000:])
                    self.passes(1)
                    self.assertFalse(port_open(gw.port))
                    self.control(".c_recv_on")
        finally:
            self.control(".c_recv_on")

    def test_a_folder_with_a_control_files_name_is_logged_once(self):
        gw = self.gw
        folder = os.path.join(gw.root, "control", ".c_recv_off")
        line = "Control file .c_recv_off ignored"
        before = gw.log().count(line)
        os.mkdir(folder)
        try:
            self.assertTrue(wait_for(lambda: gw.log().count(line) == before + 1))
            self.passes(3)
            self.assertEqual(gw.log().count(line), before + 1)
            self.assertTrue(port_open(gw.port))
        finally:
            os.rmdir(folder)

    @unittest.skipUnless(IS_ROOT, "needs root to give a file to another user")
    def test_file_of_another_user_is_ignored(self):
        gw = self.gw
        self.control(".c_recv_off", uid=4242)
        wait_for(lambda: False, 2)
        self.assertTrue(port_open(gw.port))
        self.assertIn("Control file .c_recv_off ignored", gw.log())


class SignalTest(unittest.TestCase):
    def setUp(self):
        self.gw = Gateway()

    def tearDown(self):
        self.gw.close()

    def test_sighup_with_good_configuration_applies_it(self):
        gw = self.gw
        gw.start()
        gw.write_config({"MaximalIncomingSessionsPerIP": "1"})
        gw.process.send_signal(signal.SIGHUP)
        self.assertTrue(gw.wait_log("Changing settings completed."))
        self.assertTrue(gw.wait_log("Changing settings of listen manager."))
        # The new per-address limit: a second session from 127.0.0.1 gets 421.
        import socket
        with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as first:
            self.assertTrue(first.recv(512).startswith(b"220 "))
            with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as second:
                self.assertEqual(second.recv(512),
                                 b"421 4.3.1 localhost ESMTP 421 Service not available, closing transmission channel\r\n")
        self.assertIsNone(gw.process.poll())
        self.assertEqual(gw.stop(), 0)

    def test_sighup_with_a_template_the_daemon_cannot_expand_keeps_the_templates_in_force(self):
        """A reload checks the templates it names as tplverify does: one with
        a mistake is refused, and the notices go on with the templates in
        force."""
        gw = self.gw
        gw.start()
        with open(os.path.join(ETC, "templates", "admin.tpl")) as f:
            admin = f.read()
        broken = os.path.join(gw.root, "admin.tpl")
        with open(broken, "w") as f:
            f.write(admin.replace('<FOR OUTCOME=="blocked">', '<FOR OUTCOME="blocked">'))
        line = admin[:admin.index('<FOR OUTCOME=="blocked">')].count("\n") + 1
        gw.write_config({"NotifyAdminTemplate": broken})
        gw.give_to_owner()
        gw.process.send_signal(signal.SIGHUP)
        kept = "Changing settings failed: the daemon goes on with the settings it had."
        self.assertTrue(gw.wait_log(kept, 30), gw.log()[-3000:])
        self.assertIn('Error loading settings : template NotifyAdminTemplate of group "policy": "<FOR" tag without '
                      '"==" or "!=" between its name and its mask, line %d.' % line, gw.log())
        self.assertNotIn("Changing settings completed.", gw.log())
        gw.send("a@example.org", ["b@example.com"], message("infected", EICAR + "\r\n"))
        self.assertTrue(wait_for(lambda: any(e[1:] == ["RCPT TO:<postmaster@localhost>"] and
                                             b"The message was blocked" in d for e, d in gw.relay.messages()), 60),
                        gw.log()[-3000:])
        self.assertNotIn("Notification cannot be created", gw.log())
        self.assertEqual(gw.stop(), 0)

    def test_reload_the_log_refuses_leaves_no_mail_in_the_queue_folder_it_named(self):
        """Mail received while a reload to another queue folder is refused by
        the log manager goes to the queue in force and is delivered."""
        gw = self.gw
        gw.start()
        other = os.path.join(gw.root, "other-queue")
        os.makedirs(other)
        gw.give_to_owner()
        gw.write_config({"QueuePath": other, "LogFilename": os.path.join(gw.root, "no-such-folder", "x.log")})
        kept = "Changing settings failed: the daemon goes on with the settings it had."
        sent = []
        stop = threading.Event()

        def keep_sending():
            n = 0
            while not stop.is_set() and n < 400:
                try:
                    gw.send("a@example.org", ["r%d@example.com" % n], message("during %d" % n))
                    sent.append(n)
                except (smtplib.SMTPException, OSError):
                    pass
                n += 1

        sender = threading.Thread(target=keep_sending)
        sender.start()
        try:
            time.sleep(0.5)
            gw.process.send_signal(signal.SIGHUP)
            # Its sessions keep the disk busy with flushes: on a loaded machine
            # the reload's own steps may wait on the disk well past 30 s.
            self.assertTrue(wait_for(lambda: kept in gw.log(), 120), gw.log()[-3000:] + gw.threads())
            # On a loaded machine a few sessions may be all that fit in the
            # reload: the sender goes on until the queue in force has taken
            # some mail after the refusal as well.
            after = len(sent)
            self.assertTrue(wait_for(lambda: len(sent) > max(5, after + 2), 120), (after, len(sent)))
        finally:
            stop.set()
            sender.join(60)
        self.assertGreater(len(sent), 5)
        self.assertTrue(gw.relay.wait_count(len(sent), 60), (len(sent), len(gw.relay.messages())))
        env = os.path.join(other, "env")
        self.assertEqual(os.listdir(env) if os.path.isdir(env) else [], [])

    def test_sighup_that_cannot_be_applied_leaves_the_daemon_and_its_sessions_running(self):
        gw = self.gw
        gw.start()
        with open(gw.config) as f:
            good = f.read()
        kept = "Changing settings failed: the daemon goes on with the settings it had."
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        # The queue folder must exist (the configuration checks that much).
        locked = os.path.join(gw.root, "locked-queue")
        os.makedirs(locked)
        os.chmod(locked, 0o555)
        # A session opened before the reloads carries a message through all of them.
        client = smtplib.SMTP("127.0.0.1", gw.port, timeout=30)
        self.addCleanup(client.close)
        client.ehlo("before.example.org")
        self.assertEqual(client.mail("early@example.org")[0], 250)
        cases = [
            ("value out of range", {"MaximalIncomingSessionsPerIP": "0"}, "Config error in line"),
            ("unknown action word", {"ActionInfected": "explode"}, "Error loading settings : Invalid value :explode."),
            ("missing file", None, "Error loading settings : Cannot open config file."),
            ("queue folder that cannot be written", {"QueuePath": locked},
             "Cannot open queue folder %s: %s/env: Permission denied." % (locked, locked)),
            ("listen address taken", {"ListenOn": "127.0.0.1:%d" % taken.getsockname()[1]},
             "RECEIVE: Cannot listen on 127.0.0.1:%d: Address already in use." % taken.getsockname()[1]),
        ]
        for name, replacements, logged in cases:
            with self.subTest(name):
                before = gw.log().count(kept)
                if replacements is None:
                    os.rename(gw.config, gw.config + ".gone")
                else:
                    gw.write_config(replacements)
                gw.process.send_signal(signal.SIGHUP)
                self.assertTrue(wait_for(lambda: gw.log().count(kept) == before + 1, 30), gw.log()[-3000:])
                self.assertIn(logged, gw.log())
                self.assertIsNone(gw.process.poll())
                if replacements is None:
                    os.rename(gw.config + ".gone", gw.config)
                with open(gw.config, "w") as f:
                    f.write(good)
        # The settings in force stayed: the session goes on, the port and its
        # limit of 4 sessions per address are the old ones.
        self.assertEqual(client.rcpt("late@example.com")[0], 250)
        self.assertEqual(client.data(message("through reloads"))[0], 250)
        client.quit()
        for n in range(2):
            gw.send("a@example.org", ["n%d@example.com" % n], message("after reloads %d" % n))
        self.assertTrue(gw.relay.wait_count(3))
        self.assertIn(["MAIL FROM:<early@example.org>", "RCPT TO:<late@example.com>"],
                      [e for e, _ in gw.relay.messages()])
        # A good configuration is taken again.
        gw.process.send_signal(signal.SIGHUP)
        self.assertTrue(gw.wait_log("Changing settings completed."))
        self.assertEqual(gw.stop(), 0)

    def test_bases_that_do_not_load_never_let_mail_pass_unscanned(self):
        gw = self.gw
        gw.start()
        bases = os.path.join(gw.root, "bases")
        empty = os.path.join(gw.root, "empty-bases")
        os.makedirs(empty)
        gw.give_to_owner()
        # A new bases folder without bases: the bases in use are loaded again.
        gw.write_config({"BasesPath": empty})
        gw.process.send_signal(signal.SIGHUP)
        self.assertTrue(gw.wait_log("Anti-Virus bases from %s loaded again" % bases, 60), gw.log()[-3000:])
        self.assertIn("Cannot load Anti-Virus bases: Error loading bases.", gw.log())
        gw.send("a@example.org", ["b@example.com"], message("scanned after a failed reload"))
        self.assertTrue(gw.relay.wait_count(1))
        self.assertTrue(gw.wait_log('SCANNED, group="'))
        gw.write_config({})
        gw.process.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: gw.log().count("Changing settings completed.") == 2, 60))
        # The folder in use broken in place: no bases at all; mail waits.
        os.rename(bases, bases + ".away")
        os.makedirs(bases)
        gw.give_to_owner()
        gw.drop_control(".c_db_reload")
        self.assertTrue(gw.wait_log("No Anti-Virus bases are loaded", 60), gw.log()[-3000:])
        self.assertIsNone(gw.process.poll())
        gw.send("a@example.org", ["c@example.com"], message("held without bases"))
        wait_for(lambda: False, 5)
        self.assertEqual(len(gw.relay.messages()), 1)
        self.assertTrue(any(f.startswith("1") for f in gw.queue_files()), gw.queue_files())
        # Bases that load again: scanning starts and the message goes on.
        os.rmdir(bases)
        os.rename(bases + ".away", bases)
        gw.drop_control(".c_db_reload")
        self.assertTrue(gw.wait_log("Reloading Anti-Virus bases completed.", 60))
        self.assertTrue(gw.relay.wait_count(2))
        self.assertEqual(gw.stop(), 0)

    def test_sigterm_as_daemon_removes_pid_file_and_leaves_nothing(self):
        gw = self.gw
        # As root, a folder only root may write, as /var/run is: the daemon,
        # never root again after its start, still removes its pid file.
        folder = os.path.join(gw.run, "pid-folder")
        os.makedirs(folder, 0o755)
        pid_file = os.path.join(folder, "vestra.pid")
        command = [c for c in gw.command([]) if c not in ("-n", "-d")] + ["-p", pid_file]
        launcher = subprocess.run(command, timeout=60, capture_output=True, text=True, env=vestra_env(command))
        self.assertEqual(launcher.returncode, 0, launcher.stderr)
        with open(pid_file) as f:
            pid = int(f.read())
        if IS_ROOT:
            with open("/proc/%d/status" % pid) as f:
                uids = [line.split()[1:] for line in f if line.startswith("Uid:")][0]
            self.assertNotIn("0", uids)
        helpers = descendants_of(pid)
        self.assertTrue(helpers, "no engine process runs")
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: process_gone(pid), 30))
        self.assertFalse(os.path.exists(pid_file))
        self.assertTrue(wait_for(lambda: all(process_gone(p) for p in helpers), 10))
        self.assertTrue(gw.wait_log("Shutting down completed."))


if __name__ == "__main__":
    unittest.main()
