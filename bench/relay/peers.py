"""The peers of the relay benchmark, each a private instance on free
127.0.0.1 ports in a folder of its own, stopped by its pid: the sink, a
Postfix relay, the scanning peer (clamsmtp in front of Postfix, with clamd
and a one-signature database) and vestra."""
import os
import shutil
import socket
import subprocess
import tempfile

from gateway_harness import VESTRA, Gateway, port_open, wait_for  # noqa: F401

import mix


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ensure_packages(packages):
    """Installs the Debian packages a peer needs when they are missing."""
    missing = [p for p in packages
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 text=True).stdout != "install ok installed"]
    if not missing:
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing, check=True, env=env)


def stop_pid(pid, timeout=20):
    try:
        os.kill(pid, 15)
    except ProcessLookupError:
        return
    wait_for(lambda: not os.path.exists("/proc/%d" % pid) or _zombie(pid), timeout)


def _zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class Sink:
    """smtp-sink; with `dump`, every message is kept as a file (on tmpfs, so
    the disk is the relays' alone) to be counted afterwards."""

    def __init__(self, dump=False):
        self.port = free_port()
        self.folder = None
        command = ["smtp-sink", "-u", "nobody"]
        if dump:
            self.folder = tempfile.mkdtemp(prefix="vestra-bench-sink-", dir="/dev/shm")
            shutil.chown(self.folder, "nobody")
            command += ["-d", self.folder + "/"]
        self.process = subprocess.Popen(command + ["127.0.0.1:%d" % self.port, "512"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_open(self.port), 10):
            raise RuntimeError("smtp-sink does not listen")

    def received(self):
        """(benchmark messages received once or more, any carrying EICAR)."""
        ids, eicar = set(), False
        for name in os.listdir(self.folder):
            with open(os.path.join(self.folder, name), "rb") as f:
                text = f.read()
            eicar = eicar or mix.EICAR in text or mix.EICAR_BASE64 in text
            for line in text.split(b"\n"):
                if line.startswith(b"X-Bench-Id: "):
                    ids.add(line[12:].strip())
        return len(ids), eicar

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)


class PostfixRelay:
    """A private Postfix instance: own configuration, queue and port."""

    def __init__(self, sink_port):
        self.dir = tempfile.mkdtemp(prefix="vestra-bench-postfix-")
        self.port = free_port()
        with open(os.path.join(self.dir, "main.cf"), "w") as f:
            f.write("\n".join([
                "compatibility_level = 3.6",
                "queue_directory = %s/queue" % self.dir,
                "data_directory = %s/data" % self.dir,
                "mail_owner = postfix",
                "setgid_group = postdrop",
                "inet_interfaces = 127.0.0.1",
                "inet_protocols = ipv4",
                "myhostname = bench.localdomain",
                "mydestination =",
                "mynetworks = 127.0.0.0/8",
                "relayhost = [127.0.0.1]:%d" % sink_port,
                "smtpd_relay_restrictions = permit_mynetworks, reject",
                "alias_maps =",
                "alias_database =",
                "local_recipient_maps =",
                "smtp_dns_support_level = disabled",
                "disable_dns_lookups = yes",
                "smtpd_peername_lookup = no",
                "message_size_limit = 0",
                "maillog_file = /dev/stdout",
                ""]))
        lines = []
        with open("/etc/postfix/master.cf") as f:
            for line in f:
                fields = line.split()
                if line[:1] not in ("#", " ", "\t", "\n") and len(fields) >= 8:
                    if fields[1] == "inet":
                        if fields[0] != "smtp":
                            continue
                        fields[0] = "127.0.0.1:%d" % self.port
                    fields[4] = "n"  # no chroot: the queue is a private folder
                    line = "  ".join(fields) + "\n"
                lines.append(line)
        if not any(line.startswith("postlog") for line in lines):
            lines.append("postlog unix-dgram n - n - 1 postlogd\n")
        with open(os.path.join(self.dir, "master.cf"), "w") as f:
            f.writelines(lines)
        os.chmod(self.dir, 0o755)  # the postfix user works in the queue
        os.makedirs(os.path.join(self.dir, "queue"))
        os.makedirs(os.path.join(self.dir, "data"))
        shutil.chown(os.path.join(self.dir, "data"), "postfix")
        started = subprocess.run(["postfix", "-c", self.dir, "start"], capture_output=True, text=True)
        if started.returncode != 0:
            raise RuntimeError("postfix does not start: " + started.stdout[-2000:] + started.stderr)
        if not wait_for(lambda: port_open(self.port), 20):
            raise RuntimeError("postfix does not listen")

    def queue_empty(self):
        for sub in ("maildrop", "incoming", "active", "deferred", "hold"):
            for _, _, names in os.walk(os.path.join(self.dir, "queue", sub)):
                if names:
                    return False
        return True

    def stop(self):
        pid_file = os.path.join(self.dir, "queue", "pid", "master.pid")
        subprocess.run(["postfix", "-c", self.dir, "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            with open(pid_file) as f:
                pid = int(f.read().split()[0])
            wait_for(lambda: not os.path.exists("/proc/%d" % pid), 20)
        except (OSError, ValueError, IndexError):
            pass
        shutil.rmtree(self.dir, ignore_errors=True)

    finish = stop


class ScanningPeer:
    """The scanning proxy in front of Postfix: clamsmtpd takes the mail,
    has clamd check it (a database of one signature, the EICAR test file),
    drops what it finds and hands the rest to a private Postfix. Nothing
    is fetched: no freshclam runs, and clamd reads only the private
    folder."""

    PACKAGES = ["clamsmtp", "clamav-daemon"]

    def __init__(self, sink_port):
        ensure_packages(self.PACKAGES)
        self.postfix = PostfixRelay(sink_port)
        self.dir = tempfile.mkdtemp(prefix="vestra-bench-clam-")
        for sub in ("db", "tmp"):
            os.makedirs(os.path.join(self.dir, sub))
        with open(os.path.join(self.dir, "db", "eicar.ndb"), "w") as f:
            f.write("Eicar-Test-Signature:0:*:%s\n" % mix.EICAR.hex())
        self.clamd_port = free_port()
        clamd_conf = os.path.join(self.dir, "clamd.conf")
        with open(clamd_conf, "w") as f:
            f.write("\n".join([
                "Foreground yes",
                "TCPSocket %d" % self.clamd_port,
                "TCPAddr 127.0.0.1",
                "DatabaseDirectory %s/db" % self.dir,
                "TemporaryDirectory %s/tmp" % self.dir,
                "PidFile %s/clamd.pid" % self.dir,
                "LogFile %s/clamd.log" % self.dir,
                "MaxThreads 20",
                ""]))
        self.clamd = subprocess.Popen(["clamd", "-c", clamd_conf], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_open(self.clamd_port) or self.clamd.poll() is not None, 120):
            raise RuntimeError("clamd does not listen")
        if self.clamd.poll() is not None:
            raise RuntimeError("clamd ended: " + self.clamd_log())
        self.port = free_port()
        smtpd_conf = os.path.join(self.dir, "clamsmtpd.conf")
        with open(smtpd_conf, "w") as f:
            f.write("\n".join([
                "OutAddress: 127.0.0.1:%d" % self.postfix.port,
                "Listen: 127.0.0.1:%d" % self.port,
                "ClamAddress: 127.0.0.1:%d" % self.clamd_port,
                "TempDirectory: %s/tmp" % self.dir,
                "Action: drop",
                ""]))
        self.clamsmtpd = subprocess.Popen(["clamsmtpd", "-d", "0", "-f", smtpd_conf, "-p",
                                           os.path.join(self.dir, "clamsmtpd.pid")],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_open(self.port) or self.clamsmtpd.poll() is not None, 20) \
                or self.clamsmtpd.poll() is not None:
            raise RuntimeError("clamsmtpd does not listen")

    def clamd_log(self):
        try:
            with open(os.path.join(self.dir, "clamd.log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def queue_empty(self):
        return self.postfix.queue_empty()

    def stop(self):
        for process in (self.clamsmtpd, self.clamd):
            stop_pid(process.pid)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.postfix.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    finish = stop


class SinkAsRelay:
    def __init__(self, port):
        self.port = port

    def stop(self):
        pass


# The sample configuration's limits suit a small site; the benchmark lifts the
# ones that would refuse its client (10 sessions from one address, hundreds
# of messages per session), lets delivery use as many sessions as Postfix,
# and gives the anti-virus and split stages as many workers (the sample's 4
# would cap them below what one disk can take).
LIMITS = {
    "MaximalIncomingSessionsPerIP": "100",
    "MaximalIncomingMessagesPerSession": "1024",
    "MaximalIncomingSessionSize": "2048000",
    "IncomingSessions": "100",
    "OutgoingSessions": "20",
    "AntiviralSessions": "20",
    "MaximalOutgoingSessionsPerHost": "20",
}


class BenchGateway(Gateway):
    """vestra as shipped (log level 4, no trace), relaying to the sink."""

    def __init__(self, sink_port, scanning):
        super().__init__(relay=False)
        self.relay = SinkAsRelay(sink_port)
        self.write_config({"Check": "yes" if scanning else "no", "LogLevel": "4", **LIMITS})
        self.give_to_owner()

    def command(self, extra):
        return [VESTRA, "-c", self.config, "-n", "-d"] + self.owner_args() + extra

    def queue_empty(self):
        # The lock the running daemon holds in its queue folder is no mail.
        queue = os.path.join(self.root, "queue")
        lock = os.path.join(queue, "vestra.lock")
        return not any(os.path.join(folder, n) != lock for folder, _, names in os.walk(queue) for n in names)

    def start_listening(self):
        self.start(wait=False)
        if not wait_for(lambda: self.log_has("Initializing completed.") and port_open(self.port), 60):
            raise RuntimeError("vestra does not start:\n" + self.log()[-1500:])

    def finish(self):
        self.close()
