"""The start-up of the real program: options, exit codes and their texts."""
import os
import pwd
import re
import select
import shutil
import signal
import subprocess
import tempfile
import unittest

from gateway_harness import (IS_ROOT, PYTHON, VESTRA, Gateway, free_port, message, stalling_gateway, vestra_env,
                             wait_for)
from test_control import descendants_of, process_gone

BANNER = ("Talvanger Vestra for Linux GLIBC 2.2 version 5.0.50/RELEASE, \n"
          "Anti-virus SMTP gateway. Relays mail, scanning every part it carries.\n\n")
USAGE = BANNER + "\nUsage: %s [options]\n\n" + """\
  -?, --help                     Display this help and exit.
  -c, --conf-file=conf_file_name Use conf_file_name instead of
                                 default /etc/zum/5.0/vestra/vestra.conf.
  -d, --no-daemon                Do not daemonize process.
  -p, --pid-file=pid_file_name   Use pid_file_name instead of
                                 default /var/run/vestra.pid.
  -n, --no-pid-file              Do not use pid file.
  -u, --user=owner_user_name     Use owner_user_name as the process owner
                                 instead of default zumuser.
  -o, --no-change-owner          Do not change process owner.
  -V, --version                  Output version information and exit.
"""


def run(args, timeout=60):
    return subprocess.run([VESTRA] + args, capture_output=True, text=True, timeout=timeout)


class CommandLineTest(unittest.TestCase):
    def test_usage_errors_and_help_print_usage_and_exit_1(self):
        cases = [["-?"], ["--help"], ["-V", "-d"], ["-l"], ["-u", "x", "-o"], ["-o", "-u", "x"],
                 ["-p", "/tmp/x.pid", "-n"], ["-n", "-p", "/tmp/x.pid"], ["--conf-file="], ["-d", "-d"],
                 ["-dno", "-d"], ["bogus"]]
        for args in cases:
            with self.subTest(args=args):
                result = run(args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, USAGE % VESTRA)

    def test_version_prints_banner_and_exits_0(self):
        result = run(["--version"])
        self.assertEqual((result.returncode, result.stdout), (0, BANNER))


class ExitCodeTest(unittest.TestCase):
    def setUp(self):
        self.gw = Gateway(relay=False)

    def tearDown(self):
        self.gw.close()

    def start(self, extra, daemon=False):
        command = self.gw.command(extra)
        if daemon:
            command = [c for c in command if c != "-d"]
        return subprocess.run(command, capture_output=True, text=True, timeout=60, env=vestra_env(command))

    def detached(self, pid_file, gw=None):
        command = [c for c in (gw or self.gw).command(["-p", pid_file]) if c not in ("-n", "-d")]
        return subprocess.run(command, capture_output=True, text=True, timeout=60, env=vestra_env(command))

    def stop_detached(self, pid_file):
        with open(pid_file) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: process_gone(pid), 60))
        self.assertFalse(os.path.exists(pid_file))

    def test_pid_file_of_a_running_vestra_41(self):
        """A running daemon holds its start lock: a second start stops with
        41 and leaves the pid file as it is. A pid file naming a running
        vestra whose start lock is free (a daemon that never took it) is
        stale: the start removes it and goes on."""
        gw = self.gw
        first = self.detached(gw.pid_file)
        self.assertEqual(first.returncode, 0, first.stderr)
        with open(gw.pid_file) as f:
            text = f.read()
        refused = 'Pid file "%s" allready exist, make sure that process is not runned, terminated.\n'
        second = self.detached(gw.pid_file)
        self.assertEqual((second.returncode, second.stderr), (41, refused % gw.pid_file))
        with open(gw.pid_file) as f:
            self.assertEqual(f.read(), text)

        # Another gateway, so that its start has ports of its own.
        other = Gateway(relay=False)
        try:
            with open(other.pid_file, "w") as f:
                f.write(text)
            third = self.detached(other.pid_file, other)
            line = 'Pid file "%s" was stale (process %s holds no start lock): removed.' % (other.pid_file, text)
            self.assertEqual((third.returncode, third.stderr), (0, line + "\n"))
            with open(other.pid_file) as f:
                self.assertNotEqual(f.read(), text)
            self.stop_detached(other.pid_file)
        finally:
            other.close()
        self.stop_detached(gw.pid_file)

    def test_stale_pid_file_is_removed_and_the_start_goes_on(self):
        """A pid file that no running vestra holds or is named by (its
        daemon was killed with SIGKILL, its pid is another program's, it
        names no process) is said to be stale and removed, and the daemon
        starts."""
        gw = self.gw

        def killed():
            self.assertEqual(self.detached(gw.pid_file).returncode, 0)
            with open(gw.pid_file) as f:
                pid = int(f.read())
            below = descendants_of(pid)
            os.kill(pid, signal.SIGKILL)
            self.assertTrue(wait_for(lambda: all(process_gone(p) for p in [pid] + below), 30))
            return "process %d is not running" % pid

        def other_program():
            with open(gw.pid_file, "w") as f:
                f.write(str(os.getpid()))
            return "process %d is not a vestra" % os.getpid()

        def no_process():
            with open(gw.pid_file, "w") as f:
                f.write("not a pid")
            return "it names no process"

        for name, prepare in (("killed", killed), ("another program", other_program), ("no process", no_process)):
            with self.subTest(name):
                why = prepare()
                line = 'Pid file "%s" was stale (%s): removed.' % (gw.pid_file, why)
                result = self.detached(gw.pid_file)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, line + "\n")
                self.assertTrue(gw.wait_log(line), gw.log()[-2000:])
                self.assertEqual(gw.log().count(line), 1)
                self.stop_detached(gw.pid_file)

    def test_pid_file_that_cannot_be_written_42(self):
        pid_file = os.path.join(self.gw.run, "missing", "vestra.pid")
        command = [c for c in self.gw.command(["-p", pid_file]) if c != "-n"]
        result = subprocess.run(command, capture_output=True, text=True, timeout=60, env=vestra_env(command))
        self.assertEqual(result.returncode, 42)
        self.assertEqual(result.stderr, 'Cannot create pid file "%s", terminated.\n' % pid_file)

    @unittest.skipUnless(IS_ROOT, "the owner user is another user only when the start is root's")
    def test_a_lock_request_on_the_pid_file_stops_no_restart(self):
        """The pid file stays readable for scripts and carries no lock: the
        owner user, who cannot open the start lock, opens the pid file and
        asks for a lock on it while the daemon runs; the daemon is killed,
        and the restart goes on all the same. A lock folder that is not the
        starting user's alone stops the start with 42 and says why."""
        gw = self.gw
        run_dir = tempfile.mkdtemp(prefix="vestra-run-")
        self.addCleanup(shutil.rmtree, run_dir, True)
        os.chmod(run_dir, 0o755)  # root's, as /var/run
        pid_file = os.path.join(run_dir, "vestra.pid")
        lock_folder = pid_file + ".lock"
        started = self.detached(pid_file)
        self.assertEqual(started.returncode, 0, started.stderr)
        self.assertEqual(os.stat(pid_file).st_mode & 0o777, 0o644)
        folder = os.stat(lock_folder)
        self.assertEqual((folder.st_uid, folder.st_mode & 0o777), (0, 0o700))
        with open(pid_file) as f:
            pid = int(f.read())

        owner = pwd.getpwnam(gw.owner)

        def as_owner():
            os.setgroups([])
            os.setgid(owner.pw_gid)
            os.setuid(owner.pw_uid)

        holder_script = """
import fcntl, sys
pid_file = open(sys.argv[1])
try:
    open(sys.argv[2])
    print("start lock opened", flush=True)
except PermissionError:
    print("start lock refused", flush=True)
fcntl.flock(pid_file, fcntl.LOCK_EX)
print("pid file locked", flush=True)
sys.stdin.read()
"""
        holder = subprocess.Popen([PYTHON, "-c", holder_script, pid_file, os.path.join(lock_folder, "vestra.lock")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0, preexec_fn=as_owner)
        self.addCleanup(holder.wait, 30)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline(), b"start lock refused\n")
        # A pid file that carried the daemon's lock would keep the holder
        # waiting here until the daemon is gone, and then stop the restart.
        if select.select([holder.stdout], [], [], 10)[0]:
            self.assertEqual(holder.stdout.readline(), b"pid file locked\n")

        below = descendants_of(pid)
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: all(process_gone(p) for p in [pid] + below), 30))
        again = self.detached(pid_file)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stderr, 'Pid file "%s" was stale (process %d is not running): removed.\n' % (pid_file, pid))
        self.stop_detached(pid_file)

        os.chown(lock_folder, owner.pw_uid, owner.pw_gid)
        refused = self.detached(pid_file)
        self.assertEqual(refused.returncode, 42)
        self.assertEqual(refused.stderr, 'Start lock folder "%s" must be a folder of uid 0 with mode 0700 (it is uid %d, '
                         'mode 0700).\nCannot create pid file "%s", terminated.\n' % (lock_folder, owner.pw_uid, pid_file))

    @unittest.skipUnless(IS_ROOT, "an owner change needs root")
    def test_unknown_owner_44(self):
        command = self.gw.command([])
        command[command.index("-u") + 1] = "no-such-user-here"
        result = subprocess.run(command, capture_output=True, text=True, timeout=60, env=vestra_env(command))
        self.assertEqual(result.returncode, 44)
        self.assertEqual(result.stderr, 'Cannot change process owner to "no-such-user-here", terminated.\n')

    def test_configuration_faults_65_66_50(self):
        gw = self.gw
        cases = [
            ("missing file", 65, "Error 65: Cannot open config file", lambda: os.remove(gw.config)),
            ("bad value", 66, "Error 66: Error in config file", lambda: gw.write_config({"IncomingSessions": "x"})),
            ("no bases", 50, "Error 50: Cannot load AV bases or error in bases from:" + gw.root + "/none",
             lambda: gw.write_config({"BasesPath": gw.root + "/none"})),
        ]
        for name, code, trace_text, prepare in cases:
            with self.subTest(name):
                gw.write_config({})
                prepare()
                result = self.start([], daemon=True)
                self.assertEqual(result.returncode, code)
                with open(gw.trace) as f:
                    self.assertIn(trace_text, f.read())

    def test_start_up_failures_say_why_on_the_terminal(self):
        """Attached (-d) on standard error, detached through the launcher:
        the cause in plain words and a hint, beside the log and the trace."""
        gw = self.gw
        user = r"user \S+ \(uid \d+\)"
        locked = os.path.join(gw.root, "locked")

        def missing_config():
            os.remove(gw.config)

        def unwritable_log():
            os.makedirs(locked)
            os.chmod(locked, 0o555)
            gw.write_config({"LogFilename": locked + "/vestra.log"})

        def bases_out_of_reach():
            os.chmod(os.path.join(gw.root, "bases"), 0o000)

        cases = [
            ("missing configuration", 65, missing_config,
             r"vestra \(exit code 65\): Cannot open config file %s: No such file or directory\.\n"
             r"  Hint: give the configuration file with -c FILE" % re.escape(gw.config)),
            ("log that cannot be written", 67, unwritable_log,
             r"vestra \(exit code 67\): Cannot start and init log thread: cannot open log file %s/vestra\.log: "
             r"%s may not write %s \(mode 0555, owner \S+\): Permission denied\.\n  Hint: LogFilename" %
             (re.escape(locked), user, re.escape(locked))),
            ("bases folder the owner cannot enter", 50, bases_out_of_reach,
             r"vestra \(exit code 50\): Cannot load AV bases or error in bases from:%s \(the folder %s exists but "
             r"%s cannot enter it \(mode 0000, owner \S+\): Permission denied\)\.\n  Hint: BasesPath" %
             (re.escape(gw.root + "/bases"), re.escape(gw.root + "/bases"), user)),
        ]
        for name, code, prepare, text in cases:
            for daemon in (False, True):
                with self.subTest(name, detached=daemon):
                    gw.write_config({})
                    os.chmod(os.path.join(gw.root, "bases"), 0o755)
                    shutil.rmtree(locked, ignore_errors=True)
                    prepare()
                    command = [c for c in gw.command(["-p", gw.pid_file]) if c not in ("-n", "-d")] if daemon \
                        else gw.command([])
                    result = subprocess.run(command, capture_output=True, text=True, timeout=60,
                                            env=vestra_env(command))
                    self.assertEqual(result.returncode, code, result.stderr)
                    self.assertRegex(result.stderr, text)
        os.chmod(os.path.join(gw.root, "bases"), 0o755)
        # The log names what stopped the bases too.
        self.assertRegex(gw.log(), r"Cannot read the bases folder %s: the folder %s exists but %s cannot enter it" %
                         (re.escape(gw.root + "/bases"), re.escape(gw.root + "/bases"), user))

    @unittest.skipUnless(IS_ROOT, "only root can start the daemon as an owner user that a folder shuts out")
    def test_a_temporary_folder_the_owner_cannot_use_is_passed_by(self):
        """The daemon, never root after its start, judges TMP, TEMP and
        TMPDIR as its owner user: one that user cannot use is passed by for
        /tmp, and scanning works."""
        gw = self.gw
        private = tempfile.mkdtemp(prefix="vestra-private-tmp-")  # mode 0700, root's
        self.addCleanup(os.rmdir, private)
        gw.env = {"TMP": private, "TMPDIR": private, "TEMP": private}
        gw.start()
        gw.send("a@example.org", ["b@example.com"],
                b"Subject: part\r\nContent-Type: application/octet-stream\r\n\r\nMZ part\r\n")
        self.assertTrue(gw.wait_log('status="CLEAN"', 60), gw.log()[-3000:])
        self.assertEqual(os.listdir(private), [])
        self.assertEqual(gw.stop(), 0)

    def test_listen_address_taken_55(self):
        import socket
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", self.gw.port))
            taken.listen(1)
            result = self.start([], daemon=True)
        self.assertEqual(result.returncode, 55)
        # The launcher ends on the report; the daemon's last log lines follow.
        self.assertTrue(self.gw.wait_log("RECEIVE: Cannot listen on 127.0.0.1:%d: Address already in use." %
                                         self.gw.port))

    def test_daemon_that_dies_during_start_up_makes_launcher_exit_43(self):
        gw = self.gw
        command = [c for c in gw.command(["-p", gw.pid_file]) if c not in ("-n", "-d")]
        launcher = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=vestra_env(command))
        # The pid file is written before the managers start (each takes a
        # second to become ready): the daemon is killed in between.
        self.assertTrue(wait_for(lambda: os.path.exists(gw.pid_file) and os.path.getsize(gw.pid_file) > 0, 20))
        with open(gw.pid_file) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        self.assertEqual(launcher.wait(timeout=30), 43)

    def test_launcher_reports_start_and_failure_code(self):
        gw = self.gw
        gw.write_config({"IncomingSessions": "x"})
        command = [c for c in gw.command(["-p", gw.pid_file]) if c not in ("-n", "-d")]
        result = subprocess.run(command, capture_output=True, text=True, timeout=60, env=vestra_env(command))
        self.assertEqual(result.returncode, 66)
        # The launcher ends on the report; the daemon then removes its pid file.
        self.assertTrue(wait_for(lambda: not os.path.exists(gw.pid_file), 20))


class QueueLockTest(unittest.TestCase):
    """One daemon per queue: a second start on the queue of a daemon that is
    relaying mail stops with 41 before its recovery, whether it names a pid
    file of its own or none (-d -n), also once the daemon's user removed the
    lock file or put another in its place, and leaves every file of the
    queue as it was: the message being sent keeps its envelope and data
    file, and reaches the next hop once."""

    def snapshot(self, queue):
        files = []
        for folder, _, names in os.walk(queue):
            for name in names:
                # Spare files ("~s<n>") are the running daemon's own reserve
                # of old envelope files: it keeps and uses them as it works.
                if name.startswith("~s"):
                    continue
                st = os.lstat(os.path.join(folder, name))
                files.append((os.path.relpath(os.path.join(folder, name), queue), st.st_ino, st.st_size,
                              st.st_mtime_ns))
        return sorted(files)

    def test_a_second_start_on_a_live_queue_touches_nothing(self):
        gw = stalling_gateway(self, 45)
        gw.send("a@example.org", ["r0@x.test"], message("before"))
        self.assertTrue(gw.relay.wait_count(1, 30), gw.log()[-3000:])
        # The peer holds this one back: its envelope stays in the sending
        # state, the one a second recovery would put back.
        gw.send("a@example.org", ["stall@x.test"], message("stalled"))
        self.assertTrue(wait_for(lambda: any(f[0] == "6" for f in gw.queue_files()), 30), gw.queue_files())
        queue = os.path.join(gw.root, "queue")
        lock = os.stat(os.path.join(queue, "vestra.lock"))
        self.assertEqual(lock.st_mode & 0o777, 0o600)
        if IS_ROOT:
            self.assertEqual(lock.st_uid, pwd.getpwnam(gw.owner).pw_uid)
        before = self.snapshot(queue)

        refused = ("vestra (exit code 41): A vestra is already running on the queue folder %s: its lock "
                   "%s/vestra.lock is held.\n" % (queue, queue))
        other_pid_file = os.path.join(gw.run, "second.pid")
        detached = [c for c in gw.command(["-p", other_pid_file]) if c not in ("-n", "-d")]
        for name, command in (("own pid file", detached), ("-d -n", gw.command([]))):
            with self.subTest(name):
                result = subprocess.run(command, capture_output=True, text=True, timeout=60,
                                        env=vestra_env(command))
                self.assertEqual((result.returncode, result.stderr), (41, refused))
                self.assertEqual(self.snapshot(queue), before)
        self.assertFalse(os.path.exists(other_pid_file))
        self.assertEqual(gw.log().count(refused.split(": ", 1)[1].strip()), 2)
        self.assertIsNone(gw.process.poll())

        # The daemon's user removes the lock file of the running daemon and
        # puts another in its place, or none: the queue stays locked.
        lock_path = os.path.join(queue, "vestra.lock")
        for name, replace in (("lock file replaced", True), ("lock file removed", False)):
            with self.subTest(name):
                if os.path.exists(lock_path):
                    os.unlink(lock_path)
                if replace:
                    with open(os.open(lock_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w"):
                        pass
                    if IS_ROOT:
                        owner = pwd.getpwnam(gw.owner)
                        os.chown(lock_path, owner.pw_uid, owner.pw_gid)
                replaced = self.snapshot(queue)
                for command in (detached, gw.command([])):
                    result = subprocess.run(command, capture_output=True, text=True, timeout=60,
                                            env=vestra_env(command))
                    self.assertEqual((result.returncode, result.stderr), (41, refused))
                    self.assertEqual(self.snapshot(queue), replaced)
        self.assertFalse(os.path.exists(other_pid_file))
        self.assertIsNone(gw.process.poll())

        gw.send("a@example.org", ["r1@x.test"], message("after"))
        self.assertTrue(gw.relay.wait_count(3, 90), gw.log()[-3000:])
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 30), gw.queue_files())
        self.assertEqual(sorted(r for rcpts, _ in gw.relay.messages() for r in rcpts),
                         ["r0@x.test", "r1@x.test", "stall@x.test"])
        self.assertFalse(gw.log_has("its data file is missing"))
        self.assertEqual(gw.stop(), 0)


@unittest.skipUnless(IS_ROOT, "the pid file's folder decides where root writes")
class PidFolderTest(unittest.TestCase):
    """A pid file's folder that the owner user could change (its own, one
    it may write, one below such a folder, one reached through its link)
    stops root's start with 42 before anything is made in it or where a link
    leads; a link of root's, as /var/run is, is followed."""

    def setUp(self):
        self.gw = Gateway(relay=False)
        self.addCleanup(self.gw.close)
        self.base = tempfile.mkdtemp(prefix="vestra-e2e-pid-")
        self.addCleanup(shutil.rmtree, self.base, True)
        os.chmod(self.base, 0o755)
        self.owner = pwd.getpwnam(self.gw.owner)

    def folder(self, name, mode, owned=False):
        path = os.path.join(self.base, name)
        os.mkdir(path)
        os.chmod(path, mode)
        if owned:
            os.chown(path, self.owner.pw_uid, self.owner.pw_gid)
        return path

    def start(self, pid_file):
        command = [c for c in self.gw.command(["-p", pid_file]) if c not in ("-n", "-d")]
        return subprocess.run(command, capture_output=True, text=True, timeout=60, env=vestra_env(command))

    def test_a_folder_the_owner_could_change_is_refused(self):
        uid = self.owner.pw_uid
        target = self.folder("target", 0o755)
        sticky = self.folder("sticky", 0o1777)
        link = os.path.join(sticky, "run")
        os.symlink(target, link)
        os.lchown(link, uid, self.owner.pw_gid)
        owners = self.folder("owners", 0o755, owned=True)
        below = os.path.join(owners, "run")
        os.mkdir(below, 0o755)
        rule = "a folder of root or uid 0 that no other user can write"
        cases = [
            ("the owner's", self.folder("own", 0o755, owned=True), None, (None, uid, "0755")),
            ("writable by all", self.folder("open", 0o777), None, (None, 0, "0777")),
            ("sticky", sticky, None, (None, 0, "01777")),
            ("below the owner's", below, None, (owners, uid, "0755")),
            ("through the owner's link", link, 'Pid file folder "%s" is reached through the symbolic link "%s" of '
             "uid %d." % (link, link, uid), None),
        ]
        for name, folder, said, refused in cases:
            with self.subTest(name):
                pid_file = os.path.join(folder, "vestra.pid")
                if said is None:
                    named, owner, mode = refused
                    said = 'Pid file folder "%s" must be %s (it is uid %d, mode %s).' % (named or folder, rule, owner,
                                                                                       mode)
                before = sorted(os.listdir(folder))
                result = self.start(pid_file)
                self.assertEqual((result.returncode, result.stderr),
                                 (42, said + '\nCannot create pid file "%s", terminated.\n' % pid_file))
                self.assertEqual(sorted(os.listdir(folder)), before)
                self.assertEqual(os.listdir(target), [])

    def test_a_link_of_roots_is_followed(self):
        target = self.folder("target", 0o755)
        link = os.path.join(self.folder("links", 0o755), "run")
        os.symlink(target, link)
        pid_file = os.path.join(link, "vestra.pid")
        result = self.start(pid_file)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(target)), ["vestra.pid", "vestra.pid.lock"])
        with open(pid_file) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: process_gone(pid), 60))
        self.assertEqual(os.listdir(target), ["vestra.pid.lock"])


@unittest.skipUnless(IS_ROOT, "the engine user is chosen by a daemon that runs as root")
class EngineUserTest(unittest.TestCase):
    """A daemon that runs as root without an owner change gives its engine
    processes the configured engine user (the owner user, zumuser), never
    root; without that user it does not start. Each run has a private mount
    namespace with its own user list, so the test needs no user of the
    machine's."""
    ENGINE_UID = 65533

    def setUp(self):
        self.gw = Gateway()

    def tearDown(self):
        self.gw.stop()
        self.gw.close()

    def start_as_root(self, with_engine_user):
        users = os.path.join(self.gw.root, "passwd")
        with open("/etc/passwd") as f:
            lines = [line for line in f if not line.startswith("zumuser:")]
        if with_engine_user:
            lines.append("zumuser:x:%d:%d::/nonexistent:/usr/sbin/nologin\n" % (self.ENGINE_UID, self.ENGINE_UID))
        with open(users, "w") as f:
            f.writelines(lines)
        command = [VESTRA, "-c", self.gw.config, "-n", "-d", "--trace-file=" + self.gw.trace, "-o"]
        wrapped = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount --bind "$0" /etc/passwd && exec "$@"', users] + command
        self.gw.process = subprocess.Popen(wrapped, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                           env=vestra_env(command))
        return self.gw.process

    @staticmethod
    def uids(pid):
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Uid:"):
                    return [int(n) for n in line.split()[1:]]
        return []

    def test_engine_processes_run_as_the_engine_user(self):
        process = self.start_as_root(True)
        self.assertTrue(wait_for(lambda: self.gw.log_has("Initializing completed.") or process.poll() is not None,
                                 60), "vestra did not start")
        self.assertIsNone(process.poll(), process.stderr.read() if process.poll() is not None else "")
        children = subprocess.run(["ps", "--ppid", str(process.pid), "-o", "pid="], capture_output=True,
                                  text=True).stdout.split()
        self.assertTrue(children, "no engine manager")
        for child in children:
            self.assertEqual(self.uids(int(child)), [self.ENGINE_UID] * 4)
        self.assertEqual(self.uids(process.pid)[1], 0)
        # The parts the root daemon writes reach the engine's user: EICAR is
        # found and a clean message is checked clean, not an error.
        eicar = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
        for subject, body in (("infected", eicar), ("clean", b"Hello.")):
            self.gw.send("alice@example.org", ["bob@example.com"],
                         b"Subject: %s\r\nContent-Type: application/octet-stream\r\n\r\n%s\r\n" % (subject.encode(), body))
        self.assertTrue(wait_for(lambda: self.gw.log().count("SCANNED") >= 2, 60), self.gw.log())
        self.assertIn('status="DETECTED", names="EICAR-Test-File"', self.gw.log())
        self.assertIn('status="CLEAN"', self.gw.log())
        self.assertNotIn('status="ERROR"', self.gw.log())
        self.assertEqual(self.gw.stop(), 0)
        self.assertIn('the engine processes run as "zumuser"', process.stderr.read())

    def test_without_the_engine_user_the_start_fails_naming_it(self):
        process = self.start_as_root(False)
        self.assertEqual(process.wait(timeout=60), 48)
        stderr = process.stderr.read()
        self.assertTrue(stderr.startswith('LibZUMEngine Init error: err_no=3 engine user "zumuser" does not exist\n'),
                        stderr)
        self.assertIn('vestra (exit code 48): Cannot start the anti-virus engine: engine user "zumuser" does not exist.',
                      stderr)


class TempFolderTest(unittest.TestCase):
    """The anti-virus workers' private folders go under TMPDIR, and the
    next start removes those of a daemon killed with SIGKILL."""

    def setUp(self):
        self.gw = Gateway(relay=False)
        self.temp = os.path.join(self.gw.root, "tmp")
        os.makedirs(self.temp)
        os.chmod(self.temp, 0o1777)
        self.saved = os.environ.get("TMPDIR")
        os.environ["TMPDIR"] = self.temp

    def tearDown(self):
        if self.saved is None:
            os.environ.pop("TMPDIR", None)
        else:
            os.environ["TMPDIR"] = self.saved
        self.gw.close()

    def analyzer_folders(self, pid):
        return [n for n in os.listdir(self.temp) if n.startswith("vestra-av.%d." % pid)]

    def test_folders_of_a_killed_daemon_are_removed_at_next_start(self):
        gw = self.gw
        gw.start()
        killed = gw.process.pid
        self.assertTrue(wait_for(lambda: self.analyzer_folders(killed)), os.listdir(self.temp))
        self.assertEqual(gw.stop(signal.SIGKILL), -signal.SIGKILL)
        self.assertTrue(self.analyzer_folders(killed))
        gw.start()
        self.assertTrue(wait_for(lambda: self.analyzer_folders(gw.process.pid)), os.listdir(self.temp))
        self.assertEqual(self.analyzer_folders(killed), [])
        self.assertEqual(gw.stop(), 0)
        self.assertEqual([n for n in os.listdir(self.temp) if n.startswith("vestra-av.")], [])


if __name__ == "__main__":
    unittest.main()
