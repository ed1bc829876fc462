"""Runs the real vestra program for end-to-end tests: a private folder with
the sample configuration (its placeholders filled, ports free ones), a
capture relay as the next hop, and helpers to send mail and wait for
results. Every wait is bounded; only 127.0.0.1 is used.

The program, the sample configuration folder and the capture relay come
from the environment: VESTRA, VESTRA_ETC, CAPTURE_RELAY. What the daemon
reads as its owner user (the configuration, the templates, the bases) is
copied into the private folder, which every user may enter: the tree may
sit in a folder that user cannot enter (a clone in a home of mode 0700).

A gateway stops everything it started (the daemon's process group and
engine processes, a daemon its pid file names, the relay) when it is
closed, when its start fails and, for one never closed, when the tests end.
"""
import atexit
import os
import pwd
import re
import select
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import time

import processes

VESTRA = os.environ.get("VESTRA", "vestra")
ETC = os.environ.get("VESTRA_ETC", "etc")
CAPTURE_RELAY = os.environ.get("CAPTURE_RELAY", "capture_relay.py")
SCRIPTED_PEER = os.path.join(os.environ.get("VESTRA_SOURCE", "../.."), "tests", "delivery", "scripted_peer.py")
# The bundled base set (bases/set under the build folder): the engine loads
# it at start, and without bases the daemon does not start (exit 50).
BASES = os.environ.get("VESTRA_BASES", "")
PYTHON = "/usr/bin/python3"  # the system Python has aiosmtpd
IS_ROOT = os.geteuid() == 0
OWNER = "nobody"
# The daemon's owner user as installed (scripts/deps makes it).
DAEMON_USER = "zumuser"


def vestra_env(command):
    """The environment of a vestra process. LeakSanitizer cannot stop the
    threads of a process whose effective user changed (the owner change
    takes away the right to trace itself), so a sanitizer build checks leaks
    only in runs without an owner change."""
    env = dict(os.environ)
    if "-u" in command:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    return env


# Sockets that hold the ports free_port handed out, for as long as the tests
# run: a port given back could be taken by another test beside this one.
_HELD_PORTS = []


def free_port():
    """A port of 127.0.0.1 that stays held by a bound socket that does not
    listen: a connection to it is refused until a program under test listens
    there, which it can because both sides set SO_REUSEADDR (vestra, aiosmtpd
    and Python's servers do)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    _HELD_PORTS.append(s)
    return s.getsockname()[1]


def wait_for(predicate, timeout=20.0, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def copy_readable(source, target):
    """A copy of the folder that every user may read (folders 0755, files
    0644), whatever the modes in the tree (a clone made under umask 077)."""
    shutil.copytree(source, target)
    for folder, _, files in os.walk(target):
        os.chmod(folder, 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)


def read_available(stream):
    """What a pipe holds now, without waiting for its end: a process that
    was killed may have left a child that still holds the pipe open."""
    if stream is None or stream.closed:
        return ""
    chunks = []
    while select.select([stream.fileno()], [], [], 0)[0]:
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode(errors="replace")


def stop_tree(pid, own_group):
    """Kills a process, its process group when it leads one of its own, and
    every process below it; waits, bounded, until none runs."""
    below = processes.descendants(pid)
    processes.kill(pid, group=own_group)
    processes.stop(below)


# Gateways made and not closed yet: those a test forgot are closed when the
# tests end.
_OPEN_GATEWAYS = []


@atexit.register
def close_all():
    for gateway in list(_OPEN_GATEWAYS):
        gateway.close()


class CaptureRelay:
    """The capture relay as next hop: each message as <n>.eml and <n>.env."""
    SCRIPT = CAPTURE_RELAY

    def __init__(self, folder, timeout=30.0):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.process = subprocess.Popen([PYTHON, self.SCRIPT, folder], stdout=subprocess.PIPE, text=True)
        # The relay prints its port once it listens; a relay that cannot
        # start ends (or hangs) without it, and is stopped here.
        line = ""
        if select.select([self.process.stdout], [], [], timeout)[0]:
            line = self.process.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError("the relay %s did not start (it printed %r)" % (self.SCRIPT, line))
        self.port = int(line)

    def envelope(self, base):
        """The lines of <base>.env: "MAIL FROM:<...>", then one "RCPT TO:<...>" each."""
        with open(base + ".env") as f:
            return f.read().splitlines()

    def messages(self):
        names = sorted((n for n in os.listdir(self.folder) if n.endswith(".eml")), key=lambda n: int(n[:-4]))
        result = []
        for name in names:
            base = os.path.join(self.folder, name[:-4])
            with open(base + ".eml", "rb") as f:
                data = f.read()
            result.append((self.envelope(base), data))
        return result

    def wait_count(self, count, timeout=30.0):
        return wait_for(lambda: len(self.messages()) >= count, timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


class ScriptedRelay(CaptureRelay):
    """The scripted peer of the delivery tests as next hop (replies chosen by
    the recipient's local part, "stall" holds its message back); its messages
    come with the accepted recipients (<n>.rcpt) in place of the envelope."""
    SCRIPT = SCRIPTED_PEER

    def envelope(self, base):
        with open(base + ".rcpt") as f:
            return f.read().split()


class Gateway:
    """One vestra on a private folder. Started in the foreground (-d) unless
    asked otherwise, with its trace in <root>/trace.log."""

    def __init__(self, replacements=None, relay=True, owner=OWNER):
        """relay: True for a capture relay, a relay class (such as
        ScriptedRelay) for another, False for none; owner: the user the
        daemon runs as when the tests run as root."""
        self.owner = owner
        self.root = tempfile.mkdtemp(prefix="vestra-e2e-")
        self.etc = os.path.join(self.root, "etc")
        self.config = os.path.join(self.root, "vestra.conf")
        # The pid file's folder is the starting user's alone, as /var/run is
        # root's: the daemon refuses one another user (the owner) may write.
        self.run = tempfile.mkdtemp(prefix="vestra-e2e-run-")
        os.chmod(self.run, 0o755)
        self.pid_file = os.path.join(self.run, "vestra.pid")
        self.trace = os.path.join(self.root, "trace.log")
        self.env = {}  # variables the daemon gets beside the test's own environment
        self.relay = None
        self.process = None
        self._said = ""
        _OPEN_GATEWAYS.append(self)
        try:
            os.chmod(self.root, 0o755)
            for sub in ("control", "queue", "quarantine", "backup", "log", "stat", "skanter"):
                os.makedirs(os.path.join(self.root, sub))
            copy_readable(os.path.join(ETC, "templates"), os.path.join(self.etc, "templates"))
            if BASES and os.path.isdir(BASES):
                shutil.copytree(BASES, os.path.join(self.root, "bases"))
            else:
                os.makedirs(os.path.join(self.root, "bases"))
            relay_class = CaptureRelay if relay is True else relay
            self.relay = relay_class(os.path.join(self.root, "delivered")) if relay else None
            self.port = free_port()
            self.write_config(replacements or {})
            self.give_to_owner()
        except BaseException:
            self.close()
            raise

    # -- configuration -------------------------------------------------
    def config_text(self, replacements):
        with open(os.path.join(ETC, "vestra.conf")) as f:
            text = f.read()
        text = text.replace("@ETC@", self.etc).replace("@RUN@", self.root)
        text = text.replace("ListenOn=127.0.0.1:2525", "ListenOn=127.0.0.1:%d" % self.port)
        relay_port = self.relay.port if self.relay else free_port()
        text = text.replace("[127.0.0.1:2526]", "[127.0.0.1:%d]" % relay_port)
        text = text.replace("LogLevel=4", "LogLevel=9")
        for key, value in replacements.items():
            pattern = re.compile(r"^%s=.*$" % re.escape(key), re.M)
            if value is None:
                text = pattern.sub("", text)
            elif pattern.search(text):
                text = pattern.sub(lambda _: "%s=%s" % (key, value), text)
            else:
                raise KeyError(key)
        return text

    def write_config(self, replacements):
        self.replacements = replacements
        with open(self.config, "w") as f:
            f.write(self.config_text(replacements))

    def give_to_owner(self):
        if not IS_ROOT:
            return
        entry = pwd.getpwnam(self.owner)
        # The templates stay root's, as an installation keeps them.
        kept = (os.path.join(self.root, "delivered"), self.etc)
        for folder, dirs, files in os.walk(self.root):
            for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                if not any(name == k or name.startswith(k + "/") for k in kept):
                    try:
                        os.chown(name, entry.pw_uid, entry.pw_gid)
                    except FileNotFoundError:
                        pass  # a file the running daemon removed meanwhile

    # -- process -------------------------------------------------------
    def owner_args(self):
        return ["-u", self.owner] if IS_ROOT else ["-o"]

    def command(self, extra):
        return [VESTRA, "-c", self.config, "-n", "-d", "--trace-file=" + self.trace, "-l", "5"] + \
            self.owner_args() + extra

    def start(self, extra=None, wait=True):
        """Starts the daemon in a process group of its own. Waiting (the
        default), a start that fails closes the gateway, so that nothing it
        started outlives the failing test, and raises AssertionError with
        the daemon's output and last log lines."""
        if self.process and self.process.stderr:
            self.process.stderr.close()
        self._said = ""
        command = self.command(extra or [])
        for _ in range(5):
            self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                            env=dict(vestra_env(command), **self.env), start_new_session=True)
            if not wait:
                return self
            if not wait_for(lambda: self.log_has("Initializing completed.") or self.process.poll() is not None, 30):
                self.failed_start("vestra did not start within 30 s")
            if self.process.poll() is None or not self.lost_port_race():
                break
        if self.process.poll() is not None:
            self.failed_start("vestra ended (exit code %s)" % self.process.returncode)
        return self

    def failed_start(self, reason):
        self.stop_daemon()
        output = self._said + read_available(self.process.stderr)
        log = self.log().splitlines()[-20:]
        self.close()
        raise AssertionError("%s: %s\nlast log lines:\n%s" % (reason, output.strip() or "(no output)",
                                                               "\n".join(log) or "(none)"))

    def lost_port_race(self):
        """True when another program took the free port between its choice and
        vestra's bind; the configuration then gets a new one."""
        if not self.log_has("Cannot listen on 127.0.0.1:%d: " % self.port):
            return False
        self.process.stderr.close()
        self.port = free_port()
        self.write_config(self.replacements)
        self.give_to_owner()
        return True

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends the signal and returns the exit code (None if it still runs)."""
        if not self.process or self.process.poll() is not None:
            return self.process.returncode if self.process else None
        self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None

    def stop_daemon(self):
        """Kills the daemon this gateway started, its process group and every
        process below it (the engine processes have groups of their own),
        and the daemon its pid file names when that one runs on this
        gateway's configuration (a test's detached start)."""
        if self.process and self.process.poll() is None:
            stop_tree(self.process.pid, own_group=processes.leads_group(self.process.pid))
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        try:
            with open(self.pid_file) as f:
                detached = int(f.read().strip() or 0)
        except (OSError, ValueError):
            detached = 0
        if detached > 0 and self.config in processes.command_line(detached):
            stop_tree(detached, own_group=processes.leads_group(detached))

    def close(self):
        """Stops everything the gateway started and removes its folder; a
        gateway may be closed more than once."""
        self.stop_daemon()
        if self.process and self.process.stderr:
            # What the daemon said on its way out (a sanitizer's report, a
            # crash): shown with the test's output when a test fails.
            said = (self._said + read_available(self.process.stderr)).strip()
            if said:
                sys.stderr.write("vestra (exit code %s) wrote:\n%s\n" % (self.process.returncode, said[-4000:]))
            self.process.stderr.close()
        if self.relay:
            self.relay.stop()
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.run, ignore_errors=True)
        if self in _OPEN_GATEWAYS:
            _OPEN_GATEWAYS.remove(self)

    # -- observation -----------------------------------------------------
    def log(self):
        try:
            with open(os.path.join(self.root, "log", "vestra.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_has(self, text):
        return text in self.log()

    def said(self):
        """What the daemon wrote to its standard error so far: its log lines
        while the log file cannot be opened (a descriptor shortage) go there."""
        if self.process and self.process.stderr and not self.process.stderr.closed:
            self._said += read_available(self.process.stderr)
        return self._said

    def log_or_said(self):
        return self.log() + self.said()

    def wait_log(self, text, timeout=20.0):
        return wait_for(lambda: self.log_has(text), timeout)

    def threads(self):
        """The daemon's state for a report of a wait that ran out: whether it
        still runs, and where each of its threads waits."""
        if not self.process or self.process.poll() is not None:
            return "vestra ended (exit code %s)" % (self.process.returncode if self.process else None)
        lines = []
        task_root = "/proc/%d/task" % self.process.pid
        try:
            tasks = sorted(os.listdir(task_root), key=int)
        except OSError:
            return "vestra's threads cannot be read"
        for task in tasks:
            fields = {}
            for name in ("comm", "wchan", "syscall"):
                try:
                    with open(os.path.join(task_root, task, name)) as f:
                        fields[name] = f.read().strip()
                except OSError:
                    fields[name] = "?"
            lines.append("%s %s wchan=%s syscall=%s" % (task, fields["comm"], fields["wchan"],
                                                         fields["syscall"].split(" ")[0]))
        return "vestra runs; its threads:\n" + "\n".join(lines)

    def queue_files(self):
        return sorted(os.listdir(os.path.join(self.root, "queue", "env")))

    def drop_control(self, name, uid=None):
        path = os.path.join(self.root, "control", name)
        with open(path, "w"):
            pass
        if IS_ROOT:
            owner = pwd.getpwnam(self.owner)
            os.chown(path, owner.pw_uid if uid is None else uid, owner.pw_gid)
        return path

    def send(self, sender, recipients, message):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            return client.sendmail(sender, recipients, message)


def stalling_gateway(test, stall_seconds, replacements=None):
    """A started gateway with scanning off whose next hop holds back mail to
    "stall@..." for stall_seconds; closed with the test."""
    os.environ["SCRIPTED_PEER_STALL"] = str(stall_seconds)
    test.addCleanup(os.environ.pop, "SCRIPTED_PEER_STALL")
    gw = Gateway(replacements, relay=ScriptedRelay)
    test.addCleanup(gw.close)
    gw.drop_control(".c_avir_off")
    gw.start()
    test.assertTrue(gw.wait_log('Manager "Empty" started.'))
    return gw


def message(subject="test", body="Hello.\r\n", extra_headers=""):
    return ("From: a@example.org\r\nTo: b@example.com\r\nSubject: %s\r\n"
            "Message-ID: <%s@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n%s"
            "\r\n%s" % (subject, subject.replace(" ", "."), extra_headers, body)).encode()
