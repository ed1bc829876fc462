"""Kill -9 soak: the real vestra (scanning on, the bundled bases) relays to
the capture relay while parallel sessions send messages with a unique id
header, a tenth of them carrying EICAR; the daemon is killed with SIGKILL at
random moments and restarted each time. Once the queue drains it checks that
every message that got a 250 arrived (0 lost), that no EICAR reached the sink,
that every notice of every infected message arrived exactly once, that the
queue folders and the temporary folder are empty, that no anti-virus
worker's folder of this run's daemons is left (in the temporary folder or in
"/tmp") and that no process of this daemon is left, and prints its figures.

Each attempt to send a message has a Message-ID of its own, which the
notices of the sample templates quote: an infected message that got a 250
must have its three notices (administrator, sender, recipient) once each;
one whose 250 was lost to a kill has all three or none. A notice may arrive
twice only when a kill came after the capture relay began taking its first
copy (the killed daemon could not finish the delivery it had made).

    soak.py [--messages N] [--kills K] [--sessions S] [--seed X]

The program, the sample configuration and the relay come from the environment
as for the end-to-end tests (VESTRA, VESTRA_ETC, CAPTURE_RELAY, VESTRA_BASES).
Only 127.0.0.1 is used; every wait is bounded.
"""
import argparse
import base64
import collections
import os
import random
import re
import signal
import smtplib
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from gateway_harness import BASES, DAEMON_USER, Gateway, port_open, wait_for  # noqa: E402

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
SENDER = "soak@example.org"
ID_HEADER = re.compile(rb"^X-Soak-Id: (\d+)\r?$", re.M)
# The notices: their null sender (as the capture relay writes it), and the
# Message-ID of the attempt they quote.
NOTICE_FROM = "MAIL FROM:<<>>"
ATTEMPT_ID = re.compile(rb"<soak\.(\d+)\.(\d+)@example\.org>")
ADMIN = "postmaster@localhost"


def recipient(number):
    return "rcpt%d@example.com" % (number % 7)


def notice_kinds(number):
    """The recipients of the three notices of an infected message."""
    return {ADMIN, SENDER, recipient(number)}


def soak_message(number, infected, attempt=0):
    body = "".join("Line %d of soak message %d.\r\n" % (i, number) for i in range(40))
    head = ("From: %s\r\nTo: %s\r\nSubject: soak %d\r\nX-Soak-Id: %d\r\n"
            "Message-ID: <soak.%d.%d@example.org>\r\nMIME-Version: 1.0\r\n"
            % (SENDER, recipient(number), number, number, number, attempt))
    if not infected:
        return (head + "Content-Type: text/plain\r\n\r\n" + body).encode()
    attachment = base64.encodebytes(EICAR).decode().replace("\n", "\r\n")
    return (head + 'Content-Type: multipart/mixed; boundary="b%d"\r\n\r\n--b%d\r\n'
            "Content-Type: text/plain\r\n\r\n%s--b%d\r\nContent-Type: application/octet-stream\r\n"
            'Content-Disposition: attachment; filename="eicar.com"\r\nContent-Transfer-Encoding: base64\r\n\r\n'
            "%s--b%d--\r\n" % (number, number, body, number, attachment, number)).encode()


class Soak:
    def __init__(self, args):
        self.args = args
        self.random = random.Random(args.seed)
        self.infected = set(self.random.sample(range(args.messages), args.messages // 10))
        self.gw = Gateway(owner=DAEMON_USER)
        self.temp = os.path.join(self.gw.root, "tmp")
        os.makedirs(self.temp)
        os.chmod(self.temp, 0o1777)
        os.environ["TMP"] = os.environ["TEMP"] = os.environ["TMPDIR"] = self.temp
        self.lock = threading.Lock()
        self.accepted = set()      # ids that got a 250
        self.accepted_attempts = set()  # (id, attempt) that got the 250
        self.tried = set()  # every (id, attempt) sent
        self.refused = collections.Counter()  # ids with a 5xx (must not happen)
        self.attempts = 0
        self.kill_times = []  # when each killed daemon was gone (time.time())
        self.sending_done = threading.Event()
        self.kills = 0
        self.restarts = 0
        self.pids = set()  # every daemon process of this run

    # -- the daemon ------------------------------------------------------
    def start(self):
        """Starts vestra and waits until it listens again (bounded, retried)."""
        for _ in range(5):
            before = self.gw.log().count("Initializing completed.")
            self.gw.start(wait=False)
            self.pids.add(self.gw.process.pid)
            if wait_for(lambda: self.gw.log().count("Initializing completed.") > before or
                        self.gw.process.poll() is not None, 60) and self.gw.process.poll() is None \
                    and wait_for(lambda: port_open(self.gw.port), 10):
                return
            self.gw.stop(signal.SIGKILL)
            time.sleep(0.5)
        raise RuntimeError("vestra does not start again")

    def killer(self):
        for _ in range(self.args.kills):
            time.sleep(self.random.uniform(0.3, self.args.kill_gap))
            self.gw.stop(signal.SIGKILL)
            self.kill_times.append(time.time())
            self.kills += 1
            time.sleep(self.random.uniform(0.0, 0.3))
            self.start()
            self.restarts += 1

    # -- the client ------------------------------------------------------
    def sender(self, numbers):
        client = None
        for number in numbers:
            deadline = time.monotonic() + 300
            attempt = 0
            while time.monotonic() < deadline:
                attempt += 1
                data = soak_message(number, number in self.infected, attempt)
                with self.lock:
                    self.attempts += 1
                    self.tried.add((number, attempt))
                try:
                    if client is None:
                        client = smtplib.SMTP("127.0.0.1", self.gw.port, timeout=60)
                    client.sendmail(SENDER, [recipient(number)], data)
                    with self.lock:
                        self.accepted.add(number)
                        self.accepted_attempts.add((number, attempt))
                    break
                except smtplib.SMTPResponseException as error:
                    if 500 <= error.smtp_code < 600:
                        with self.lock:
                            self.refused[number] += 1
                        break
                    client = self.drop(client)
                except (OSError, smtplib.SMTPException):
                    client = self.drop(client)
                time.sleep(0.1)
            # Several messages per session, then a fresh one now and then.
            if client is not None and self.random.random() < 0.2:
                client = self.drop(client, quit=True)
        self.drop(client, quit=True)

    @staticmethod
    def drop(client, quit=False):
        if client is not None:
            try:
                client.quit() if quit else client.close()
            except (OSError, smtplib.SMTPException):
                client.close()
        return None

    # -- the checks ------------------------------------------------------
    def arrivals(self):
        counts = collections.Counter()
        eicar = 0
        for envelope, data in self.gw.relay.messages():
            if EICAR in data:
                eicar += 1
            if envelope and envelope[0] == "MAIL FROM:<%s>" % SENDER:
                found = ID_HEADER.search(data)
                if found:
                    counts[int(found.group(1))] += 1
        return counts, eicar

    def notices(self):
        """The notices at the sink: for each (id, attempt) they quote, the
        recipients they went to, each with the times its copies were begun:
        when the capture relay accepted their recipients (the files' time),
        which a daemon killed while it sent the text cannot postdate; the
        relay may write such a file after the kill."""
        found = collections.defaultdict(lambda: collections.defaultdict(list))
        folder = self.gw.relay.folder
        for name in os.listdir(folder):
            if not name.endswith(".eml"):
                continue
            base = os.path.join(folder, name[:-4])
            envelope = self.gw.relay.envelope(base)
            if not envelope or envelope[0] != NOTICE_FROM:
                continue
            with open(base + ".eml", "rb") as f:
                quoted = ATTEMPT_ID.search(f.read())
            if not quoted:
                continue
            begun = os.path.getmtime(base + ".eml")
            for line in envelope[1:]:
                found[(int(quoted.group(1)), int(quoted.group(2)))][line[len("RCPT TO:<"):-1]].append(begun)
        return found

    def explained(self, times):
        """Copies of one notice are explained when a kill came between the
        beginnings of each copy and the next: the next hop took it, and the
        killed daemon could not finish the delivery."""
        times = sorted(times)
        return all(any(a <= k <= b for k in self.kill_times) for a, b in zip(times, times[1:]))

    def check_notices(self):
        """The notices' faults (lost, twice without a kill between, of no
        infected message) and the number at the sink."""
        found = self.notices()
        lost, unexplained = [], []
        for number in sorted(self.infected):
            kinds = notice_kinds(number)
            for attempt in sorted(a for n, a in self.tried if n == number):
                got = found.get((number, attempt), {})
                missing = sorted(kinds - set(got))
                # A 250 lost to a kill: the message may or may not be stored.
                if missing and ((number, attempt) in self.accepted_attempts or len(missing) < len(kinds)):
                    lost.append((number, attempt, missing))
                unexplained += [(number, attempt, who, len(times)) for who, times in got.items()
                                if len(times) > 1 and not self.explained(times)]
        unasked = sorted(key for key in found if key[0] not in self.infected or key not in self.tried)
        return lost, unexplained, unasked, sum(len(t) for got in found.values() for t in got.values())

    def queue_files(self):
        """Every file the queue holds but the lock of the daemon that owns it."""
        queue = os.path.join(self.gw.root, "queue")
        lock = os.path.join(queue, "vestra.lock")
        return [path for folder, _, names in os.walk(queue) for path in (os.path.join(folder, n) for n in names)
                if path != lock]

    def leftover_analyzer_folders(self):
        """The anti-virus workers' private folders of this run's daemons,
        wherever they were made: each start removes those of the killed
        ones, the last orderly stop its own."""
        found = []
        for folder in (self.temp, "/tmp"):
            try:
                names = os.listdir(folder)
            except OSError:
                continue
            found += [os.path.join(folder, n) for n in names
                      if n.startswith("vestra-av.") and n.split(".")[1].isdigit() and int(n.split(".")[1]) in self.pids]
        return found

    def leftover_processes(self):
        """Processes of this daemon (their command line names this run's
        configuration): the daemon itself and its engine processes."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if self.gw.config.encode() in f.read():
                        found.append(int(pid))
            except OSError:
                pass
        return found

    def run(self):
        args = self.args
        began = time.monotonic()
        self.start()
        numbers = list(range(args.messages))
        threads = [threading.Thread(target=self.sender, args=(numbers[i::args.sessions],))
                   for i in range(args.sessions)]
        killer = threading.Thread(target=self.killer)
        for thread in threads + [killer]:
            thread.start()
        for thread in threads:
            thread.join()
        killer.join()
        sent = time.monotonic() - began

        expected = {n for n in self.accepted if n not in self.infected}
        wait_for(lambda: not self.queue_files() and expected <= set(self.arrivals()[0]), args.drain, 0.5)
        self.gw.stop(signal.SIGTERM)
        wait_for(lambda: not self.leftover_processes(), 30, 0.2)

        counts, eicar = self.arrivals()
        lost = sorted(expected - set(counts))
        infected_through = sorted(n for n in counts if n in self.infected)
        duplicates = {n: c for n, c in counts.items() if c > 1}
        unexplained = {n: c for n, c in duplicates.items() if c - 1 > self.kills}
        never_accepted = sorted(set(range(args.messages)) - self.accepted)
        queue_left = self.queue_files()
        temp_left = [os.path.join(f, n) for f, _, ns in os.walk(self.temp) for n in ns] + \
            [f for f, ds, ns in os.walk(self.temp) if f != self.temp]
        processes = self.leftover_processes()
        analyzer_left = self.leftover_analyzer_folders()
        lost_notices, unexplained_notices, unasked_notices, notice_count = self.check_notices()

        print("soak: %d messages (%d with EICAR), %d sessions, %d kills, %d restarts, %d send attempts, %.1f s"
              % (args.messages, len(self.infected), args.sessions, self.kills, self.restarts, self.attempts,
                 time.monotonic() - began))
        print("soak: accepted %d, refused %d, never accepted %d; sending took %.1f s"
              % (len(self.accepted), len(self.refused), len(never_accepted), sent))
        print("soak: clean accepted %d, arrived %d, lost %d, duplicates %d (unexplained %d), EICAR at sink %d, "
              "infected ids at sink %d" % (len(expected), len(set(counts) & expected), len(lost), len(duplicates),
                                           len(unexplained), eicar, len(infected_through)))
        print("soak: infected accepted %d, notices at sink %d, lost %d, twice without a kill %d, of no infected "
              "message %d" % (len(self.accepted & self.infected), notice_count, len(lost_notices),
                              len(unexplained_notices), len(unasked_notices)))
        print("soak: queue files left %d, temporary files left %d, analyzer folders left %d, processes left %d"
              % (len(queue_left), len(temp_left), len(analyzer_left), len(processes)))
        faults = []
        if lost:
            faults.append("lost: %s" % lost[:50])
        if unexplained:
            faults.append("duplicates beyond the kills: %s" % dict(list(unexplained.items())[:20]))
        if self.refused or never_accepted:
            faults.append("refused %s, never accepted %s" % (dict(self.refused), never_accepted[:50]))
        if lost_notices:
            faults.append("notices lost (id, attempt, recipients): %s" % lost_notices[:20])
        if unexplained_notices:
            faults.append("notices twice without a kill between (id, attempt, recipient, copies): %s"
                          % unexplained_notices[:20])
        if unasked_notices:
            faults.append("notices of no infected message: %s" % unasked_notices[:20])
        if eicar or infected_through:
            faults.append("EICAR reached the sink (%d, ids %s)" % (eicar, infected_through[:20]))
        if queue_left:
            faults.append("queue not empty: %s" % queue_left[:20])
        if temp_left:
            faults.append("temporary files left: %s" % temp_left[:20])
        if analyzer_left:
            faults.append("analyzer folders left: %s" % analyzer_left[:20])
        if processes:
            faults.append("processes left: %s" % processes)
        for pid in processes:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for fault in faults:
            print("soak: FAULT " + fault)
        if faults and args.keep:
            print("soak: run folder kept: " + self.gw.root)
        elif not faults:
            print("soak: 0 lost")
        return not faults

    def close(self, keep):
        if keep:
            self.gw.stop(signal.SIGKILL)
            self.gw.relay.stop()
        else:
            self.gw.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=200)
    parser.add_argument("--kills", type=int, default=5)
    parser.add_argument("--sessions", type=int, default=10)
    parser.add_argument("--kill-gap", type=float, default=2.0, help="longest pause between kills (seconds)")
    parser.add_argument("--drain", type=float, default=300, help="seconds to wait for the queue to drain")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep the run folder when a check fails")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 30)
    print("soak: seed %d" % args.seed)
    if not (BASES and os.path.exists(os.path.join(BASES, "zeb.set"))):
        print("soak: the bundled base set is not built")
        return 2
    soak = Soak(args)
    ok = False
    try:
        ok = soak.run()
    finally:
        soak.close(keep=not ok and args.keep)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
