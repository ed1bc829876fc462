"""A private Postfix as an inside mail server behind the gateway: its own
config_directory, queue_directory and data_directory in a folder of the
test, smtpd on a free port of 127.0.0.1, example.org as its own domain
(so that it rewrites the percent hack and bang paths of its local parts, as
a stock installation does) and everything else relayed to one next hop.

Postfix's master must start as root; PostfixUnavailable says why a start
could not be made, for the test to skip with that message.
"""
import os
import shutil
import subprocess
import tempfile

from gateway_harness import free_port, port_open, wait_for

POSTFIX = "/usr/sbin/postfix"

# Services of a minimal instance, none chrooted (the private queue holds no
# copies of the files a chroot needs).
MASTER_CF = """\
127.0.0.1:{port} inet n - n - - smtpd
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - - proxymap
smtp      unix  - - n - - smtp
relay     unix  - - n - - smtp
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
local     unix  - n n - - local
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
"""

MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {root}/queue
data_directory = {root}/data
mail_owner = postfix
setgid_group = postdrop
myhostname = inside.example.org
mydomain = example.org
myorigin = example.org
mydestination = example.org
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relayhost = [127.0.0.1]:{next_hop}
local_recipient_maps =
local_transport = discard:local mail is not kept here
alias_maps =
alias_database =
smtp_dns_support_level = disabled
smtputf8_enable = no
biff = no
maillog_file_prefixes = {root}
maillog_file = {root}/maillog
"""


class PostfixUnavailable(Exception):
    pass


class PrivatePostfix:
    def __init__(self, next_hop_port):
        if os.geteuid() != 0:
            raise PostfixUnavailable("Postfix's master starts only as root")
        if not os.access(POSTFIX, os.X_OK):
            raise PostfixUnavailable("%s is not installed (scripts/deps test installs it)" % POSTFIX)
        self.root = tempfile.mkdtemp(prefix="vestra-postfix-")
        self.process = None
        try:
            self.start(next_hop_port)
        except BaseException:
            self.close()
            raise

    def start(self, next_hop_port):
        os.chmod(self.root, 0o755)
        self.conf = os.path.join(self.root, "conf")
        for sub in ("conf", "queue", "data"):
            os.makedirs(os.path.join(self.root, sub))
        shutil.chown(os.path.join(self.root, "data"), "postfix", "postfix")
        self.port = free_port()
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write(MAIN_CF.format(root=self.root, next_hop=next_hop_port))
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(MASTER_CF.format(port=self.port))
        check = self.postfix("check")
        if check.returncode != 0:
            raise PostfixUnavailable("postfix check failed: %s %s" % (check.stdout, self.maillog()))
        # start-fg keeps the master a child of this test, so that it and its
        # services end with it.
        self.process = subprocess.Popen([POSTFIX, "-c", self.conf, "start-fg"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_for(lambda: port_open(self.port) or self.process.poll() is not None, 30) \
                or self.process.poll() is not None:
            raise PostfixUnavailable("postfix did not start: %s" % self.maillog())

    def postfix(self, command):
        return subprocess.run([POSTFIX, "-c", self.conf, command], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60)

    def maillog(self):
        try:
            with open(os.path.join(self.root, "maillog"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def queue_empty(self):
        """True when no message waits in the instance's queue."""
        for sub in ("maildrop", "incoming", "active", "deferred", "hold"):
            for _, _, files in os.walk(os.path.join(self.root, "queue", sub)):
                if files:
                    return False
        return True

    def close(self):
        if self.process and self.process.poll() is None:
            self.postfix("stop")
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, 9)
                self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)
