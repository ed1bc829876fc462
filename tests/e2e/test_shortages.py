"""A shortage is never a verdict: the real daemon, with EICAR among clean
mail, short of disk space or descriptors at each step of the analysis and
of the queue's state changes (file calls that fail through the test
library file_faults, preloaded), on small file systems that fill up, and
under an open-file limit lowered while it runs. Once the shortage is over
every message goes as it would have gone without it: no virus delivered,
no clean message blocked, no notice lost or doubled, nothing left in the
queue."""
import base64
import collections
import hashlib
import os
import re
import smtplib
import subprocess
import unittest

from gateway_harness import BASES, IS_ROOT, OWNER, Gateway, ScriptedRelay, wait_for
from mail_checks import EICAR, SENDER, decoded_leaves
from processes import descendants
from test_archive_readers import zip_of
from test_operations import mount_tmpfs

PRELOAD = os.path.join(os.environ.get("VESTRA_BUILD_DIR", ""), "common", "testing", "libfile_faults_preload.so")
BLOCKED = "b@example.com"
# The sample's postmaster group replaces an infected part and blocks
# nothing: its recipient gets a processed copy.
KEPT = "postmaster@localhost"
RECIPIENTS = [BLOCKED, KEPT]
# A message put off for a shortage is checked again after this long.
PUT_OFF_SECONDS = 30


def mail(subject, body_with_header):
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: <%s@example.org>\r\n"
            "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n" %
            (SENDER, BLOCKED, subject, subject)).encode() + body_with_header


def attached(subject, name, data):
    b64 = base64.encodebytes(data).replace(b"\n", b"\r\n")
    return mail(subject, b"Content-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\n"
                b"Content-Type: text/plain\r\n\r\nSee the attachment.\r\n--BB\r\n"
                b"Content-Type: application/octet-stream; name=\"" + name + b"\"\r\n"
                b"Content-Transfer-Encoding: base64\r\n\r\n" + b64 + b"--BB--\r\n")


def messages(tag):
    """{subject: message}: EICAR in base64, in a ZIP and alone, beside clean
    mail, each subject marked with the tag."""
    text = b"".join(b"line %d of a clean text\r\n" % n for n in range(200))
    table = {
        "clean-text": mail("clean-text", b"Content-Type: text/plain\r\n\r\n" + text),
        "clean-attachment": attached("clean-attachment", b"notes.txt", text),
        "eicar-base64": attached("eicar-base64", b"tool.com", EICAR),
        "eicar-zip": attached("eicar-zip", b"tools.zip", zip_of([("eicar.com", EICAR)])),
        "eicar-alone": mail("eicar-alone", b"Content-Type: application/octet-stream; name=\"eicar.com\"\r\n"
                            b"Content-Transfer-Encoding: base64\r\n\r\n" +
                            base64.encodebytes(EICAR).replace(b"\n", b"\r\n")),
    }
    return {"%s-%s" % (subject, tag): data.replace(subject.encode(), ("%s-%s" % (subject, tag)).encode())
            for subject, data in table.items()}


def has_eicar(data):
    """EICAR anywhere a reader finds it: the message's bytes, any decoded
    part, any file a stored ZIP holds."""
    return EICAR in data or any(EICAR in f for _, files in decoded_leaves(data) for f in files)


def without_received(data):
    """The message without the Received line reception put on top: it names
    the envelope and the time."""
    return re.sub(rb"^Received:.*?\r\n(?![ \t])", b"", data, flags=re.S)


def deliveries(relay, tag):
    """What reached the next hop, as a multiset, the tag taken out: a
    notice by its recipients and the message it is about, anything else by
    its envelope and its bytes."""
    found = collections.Counter()
    for envelope, data in relay.messages():
        recipients = tuple(sorted(envelope[1:]))
        data = without_received(data).replace(b"-" + tag.encode(), b"")
        if envelope[0] in ("MAIL FROM:<>", "MAIL FROM:<<>>"):
            about = re.search(rb"<((?:clean|eicar)-[\w-]+)@example\.org>", data)
            found[("notice", recipients, about.group(1).decode() if about else "")] += 1
        else:
            found[("mail", envelope[0], recipients, hashlib.sha256(data).hexdigest())] += 1
    return found


def limits(pid, name):
    """(soft, hard) of a limit of a process, as /proc writes them."""
    with open("/proc/%d/limits" % pid) as f:
        return re.search(r"^%s\s+(\S+)\s+(\S+)" % name, f.read(), re.M).groups()


def lowest_free_descriptor(pid):
    """With its open-file limit cut to this, a process can open nothing more."""
    taken = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
    return next(n for n in range(len(taken) + 1) if n not in taken)


def address_space_full(pid):
    """With its address space cut to this, a process can map 4 MB more."""
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmSize:\s+(\d+)", f.read()).group(1)) * 1024 + (4 << 20)


def engine_processes(gateway):
    """The engine processes of a running daemon: its descendants that run as
    its owner user (the helper that binds ports runs as root)."""
    uid = os.stat("/proc/%d" % gateway.process.pid).st_uid
    return [pid for pid in descendants(gateway.process.pid) if os.stat("/proc/%d" % pid).st_uid == uid]


def set_limit(pid, option):
    """prlimit on a process, as its owner user may (root may lack
    CAP_SYS_RESOURCE here)."""
    owner = (["runuser", "-u", OWNER, "--"] if IS_ROOT else [])
    subprocess.run(owner + ["prlimit", "--pid", str(pid), option], check=True)


def envelope_text(envelope_id, data_name, size, subject):
    """An envelope file as reception writes it, waiting to be checked."""
    return ("N1\nI%s\nA0\nD\nF%s\nZ%d\nB0\nY0\nS%s\nT0\nL0\nX0\nM\nC<%s@example.org>\nK127.0.0.1\n" %
            (envelope_id, data_name, size, SENDER, subject) + "".join("R<%s>\n" % r for r in RECIPIENTS))


class ShortageCase:
    """One daemon, its queue seeded with the messages before it starts."""

    def __init__(self, test, tag, env=None, replacements=None, seeded=True):
        self.tag = tag
        self.gw = Gateway(dict({"AntiviralSessions": "2"}, **(replacements or {})))
        test.addCleanup(self.gw.close)
        self.gw.env.update(env or {})
        self.messages = messages(tag)
        self.ids = {}
        if seeded:
            self.seed()

    def seed(self):
        """The messages in the queue as reception leaves them, waiting to be
        checked; each envelope file is renamed into place whole, so that a
        running daemon's scan takes it as it takes a received one."""
        env_folder, msgd = os.path.join(self.gw.root, "queue", "env"), os.path.join(self.gw.root, "queue", "msgd")
        os.makedirs(env_folder, exist_ok=True)
        os.makedirs(msgd, exist_ok=True)
        for n, (subject, data) in enumerate(sorted(self.messages.items())):
            envelope_id, data_name = "E%012d" % n, "D%012d" % n
            self.ids[subject] = envelope_id
            with open(os.path.join(msgd, data_name), "wb") as f:
                f.write(data)
            work = os.path.join(env_folder, "~seed")
            with open(work, "w") as f:
                f.write(envelope_text(envelope_id, data_name, len(data), subject))
            self.gw.give_to_owner()
            os.rename(work, os.path.join(env_folder, "1" + envelope_id))

    def send_all(self, test):
        """Sends every message through SMTP; {subject: envelope id}."""
        for subject, data in sorted(self.messages.items()):
            self.gw.send(SENDER, RECIPIENTS, data)
        for subject in self.messages:
            found = wait_for(lambda: re.search(r"(\w+): RECEIVED, from=.*message-id=<%s@example.org>" % subject,
                                               self.gw.log()), 30)
            test.assertTrue(found, subject)
            self.ids[subject] = found.group(1)

    def settled(self):
        return self.gw.queue_files() == []

    def check_nothing_wrong(self, test):
        """What may never happen, during a shortage or after it: EICAR
        delivered, a clean message blocked, an infected one called clean,
        anything judged ERROR or quarantined for want of a file."""
        log = self.gw.log()
        for envelope, data in self.gw.relay.messages():
            if envelope[1:] != ["RCPT TO:<%s>" % KEPT] or envelope[0] == "MAIL FROM:<%s>" % SENDER:
                test.assertFalse(has_eicar(data), (self.tag, envelope))
        for subject, envelope_id in self.ids.items():
            if subject.startswith("clean"):
                test.assertNotIn("%s: BLOCKED" % envelope_id, log, self.tag)
            else:
                test.assertNotIn('srcid=%s, status="CLEAN"' % envelope_id, log, self.tag)
        test.assertNotIn('status="ERROR"', log, self.tag)
        test.assertNotIn("kept in quarantine", log, self.tag)

    def check_as_without_shortage(self, test, expected):
        """Every message went as it goes without a shortage (expected, from
        a run without one): the clean ones delivered to both recipients as
        they were queued, the infected ones blocked for BLOCKED and cleaned
        for KEPT, each notice once."""
        self.check_nothing_wrong(test)
        test.assertEqual(deliveries(self.gw.relay, self.tag), expected, self.tag)
        delivered = [without_received(data) for envelope, data in self.gw.relay.messages()
                     if envelope[0] == "MAIL FROM:<%s>" % SENDER]
        for subject, data in self.messages.items():
            if subject.startswith("clean"):
                test.assertEqual(delivered.count(data), 2, (self.tag, subject))


@unittest.skipUnless(BASES and os.path.exists(os.path.join(BASES, "zeb.set")), "the bundled base set is not built")
class ShortageTest(unittest.TestCase):

    def control(self, tag):
        """What the messages give without any shortage."""
        case = ShortageCase(self, tag)
        case.gw.start()
        return case

    def wait_settled(self, case, timeout=240):
        self.assertTrue(wait_for(case.settled, timeout, 0.5), (case.tag, case.gw.queue_files(), case.gw.log()[-3000:]))

    @unittest.skipUnless(os.path.exists(PRELOAD), "the test library file_faults is not built")
    def test_each_failing_step_delays_mail_and_changes_nothing_else(self):
        """Each step fails while a switch file is there: the files of the
        analysis (part files, the copies for the engine, processed copies),
        the queue data files of processed copies and notices, the envelope
        files of the state changes, and (a dozen calls each, past the
        claims) their renames and flushes. While it fails nothing is judged
        for it, and what it keeps from moving waits; once the switch is gone
        every message goes as in a run without faults, the shortage logged
        with the file and the reason. Reads and writes interrupted or cut
        short put nothing off at all."""
        steps = [
            # (tag, calls, files, errno, skip, count, what the log says of it)
            ("partopen", "openw", "*/vestra-av.*_S_*", "EMFILE", 0, "",
             "SCAN: Analysis put off: cannot write the part file"),
            ("partwrite", "write", "*/vestra-av.*_S_*", "ENOSPC", 0, "",
             "SCAN: Analysis put off: cannot write the part file"),
            ("enginecopy", "openw", "*/vestra-av.*_D_*", "EMFILE", 0, "", "SCAN: Analysis put off: cannot write the "),
            ("processedcopy", "write", "*/vestra-av.*_P_*", "ENOSPC", 0, "",
             "SCAN: Analysis put off: cannot write the processed copy"),
            # Not the start's probe of the queue's folders ("~probe.<pid>").
            ("queuedata", "openw", "*/queue/msgd/[!~]*", "ENOSPC", 0, "", "SCAN: Analysis put off: cannot "),
            ("envelopes", "openw", "*/queue/env/~[0-9]*", "ENOSPC", 0, "",
             "; the change is made again at the next passes."),
            # Past the claims of the five messages: renames of later steps.
            ("renames", "rename", "*/queue/env/*", "EMFILE", 5, "12", None),
            ("flushes", "sync", "*/queue/env/*", "ENOSPC", 2, "12", None),
            # Reads and writes that a signal interrupts or the system cuts
            # short, of the part files, the engine's copies (read by the
            # engine processes too), the processed copies and the backup
            # copies: nothing is put off, nothing changes.
            ("interrupted", "write,read", "*/vestra-av.*_[SDP]_*", "EINTR", 0, "40", None),
            ("short", "write,read", "*/vestra-av.*_[SDP]_*", "SHORT", 0, "", None),
            ("copyinterrupted", "write", "*/backup/*", "EINTR", 0, "5", None),
        ]
        env = {"LD_PRELOAD": PRELOAD}
        if os.environ.get("VESTRA_SANITIZED") in ("1", "ON", "TRUE", "true"):
            # The library is preloaded before the sanitizers' runtime.
            env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
        cases = []
        for tag, calls, files, error, skip, count, said in steps:
            case = ShortageCase(self, tag, env=dict(env, VESTRA_FAULT_CALLS=calls, VESTRA_FAULT_PATH=files,
                                                    VESTRA_FAULT_ERRNO=error, VESTRA_FAULT_SKIP=str(skip),
                                                    VESTRA_FAULT_COUNT=count))
            case.switch = os.path.join(case.gw.root, "short")
            case.fault_log = os.path.join(case.gw.root, "faults.log")
            case.gw.env.update(VESTRA_FAULT_SWITCH=case.switch, VESTRA_FAULT_LOG=case.fault_log)
            case.said = said
            open(case.switch, "w").close()
            cases.append(case)
        control = self.control("control")
        for case in cases:
            case.gw.start()
        self.wait_settled(control)
        expected = deliveries(control.gw.relay, control.tag)
        control.check_as_without_shortage(self, expected)
        for case in cases:
            with self.subTest(case.tag):
                try:
                    self.assertTrue(wait_for(lambda: os.path.exists(case.fault_log) and (
                        case.said is None or case.said in case.gw.log()), 120), case.gw.log()[-3000:])
                    case.check_nothing_wrong(self)
                finally:
                    os.unlink(case.switch)
        for case in cases:
            with self.subTest(case.tag):
                self.wait_settled(case, PUT_OFF_SECONDS + 180)
                case.check_as_without_shortage(self, expected)

    @unittest.skipUnless(os.path.exists(PRELOAD), "the test library file_faults is not built")
    def test_a_report_that_cannot_be_queued_is_made_once_it_can(self):
        """The next hop refuses the recipient for good while no new file can
        be made in the queue's message folder: the failure report cannot be
        queued, so the message stays in the queue owing it, without the
        recipient, and once files can be made again the sender gets the
        report, once, and the queue empties."""
        gw = Gateway(relay=ScriptedRelay)
        self.addCleanup(gw.close)
        switch = os.path.join(gw.root, "short")
        env = {"LD_PRELOAD": PRELOAD, "VESTRA_FAULT_CALLS": "openw", "VESTRA_FAULT_ERRNO": "ENOSPC",
               # The message's own data file is made; nothing after it.
               "VESTRA_FAULT_PATH": "*/queue/msgd/[!~]*", "VESTRA_FAULT_SKIP": "1", "VESTRA_FAULT_SWITCH": switch}
        if os.environ.get("VESTRA_SANITIZED") in ("1", "ON", "TRUE", "true"):
            env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
        gw.env.update(env)
        open(switch, "w").close()
        gw.start()
        gw.send(SENDER, ["unknown@example.com"], mail("owed-report", b"Content-Type: text/plain\r\n\r\nHello.\r\n"))
        kept = "SEND: The message keeps its DSN to %s in the queue and makes it again later." % SENDER
        self.assertTrue(gw.wait_log(kept, 120), gw.log()[-3000:])

        def envelope():
            # Read between the queue's renames: a listing that does not hold
            # the one envelope yet, or a name gone by the open, reads as none.
            names = [n for n in gw.queue_files() if n[0] in "123456"]
            try:
                with open(os.path.join(gw.root, "queue", "env", names[0])) as f:
                    return f.read() if len(names) == 1 else ""
            except (IndexError, FileNotFoundError):
                return ""

        # The line is logged as the delivery's results are taken; the
        # envelope that owes the report is stored right after it.
        def owes_report(text):
            return re.search(r"(?m)^R", text) is None and re.search(r"(?m)^E0 unknown@example.com ", text) is not None

        self.assertTrue(wait_for(lambda: owes_report(envelope()), 30), envelope())
        self.assertEqual(gw.relay.messages(), [])

        os.unlink(switch)
        self.assertTrue(gw.relay.wait_count(1, 120), gw.log()[-3000:])
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 30), gw.queue_files())
        [(recipients, report)] = gw.relay.messages()
        self.assertEqual(recipients, [SENDER])
        self.assertIn(b"<unknown@example.com>: 5.1.1", report)
        self.assertIn(b"Subject: owed-report", report)

    def test_fifo_as_data_file_is_set_aside_at_its_check(self):
        """A FIFO under a waiting message's data file holds no analysis
        worker: the message goes to corrupt/ at its check, with the line that
        says why, and the other messages go on."""
        case = ShortageCase(self, "fifo")
        victim = case.ids["clean-text-fifo"]
        data = os.path.join(case.gw.root, "queue", "msgd", "D" + victim[1:])
        os.unlink(data)
        os.mkfifo(data, 0o600)
        case.gw.give_to_owner()
        case.gw.start()
        self.wait_settled(case)
        self.assertRegex(case.gw.log(), r"Queue: \S+/env/2%s: its data file %s is no regular file; moved to \S+/corrupt/"
                         % (victim, re.escape(data)))
        self.assertEqual(sorted(os.listdir(os.path.join(case.gw.root, "queue", "corrupt"))),
                         ["2" + victim, "D" + victim[1:]])
        case.check_nothing_wrong(self)
        subjects = [data for envelope, data in case.gw.relay.messages() if envelope[0] == "MAIL FROM:<%s>" % SENDER]
        self.assertFalse([d for d in subjects if b"<clean-text-fifo@" in d])
        self.assertEqual(len([d for d in subjects if b"<clean-attachment-fifo@" in d]), 2)

    @unittest.skipUnless(IS_ROOT, "needs root to mount small file systems")
    def test_full_disks_delay_mail_and_change_nothing_else(self):
        """The analysis's temporary folder and the queue each on a small
        file system. With the temporary folder full, received mail is put
        off, not judged, again and again; with the queue full as well,
        reception answers 451. Once both have room again, every message goes
        as it goes on roomy disks."""
        control = ShortageCase(self, "control", seeded=False)
        control.gw.start()
        case = ShortageCase(self, "disks", seeded=False)
        gw = case.gw
        queue, tmp = os.path.join(gw.root, "queue"), os.path.join(gw.root, "tmp")
        os.makedirs(tmp)
        mount_tmpfs(self, queue, "size=2m,mode=0700")
        mount_tmpfs(self, tmp, "size=1m,mode=0700")
        gw.env["TMPDIR"] = tmp
        gw.start()
        fillers = [os.path.join(tmp, "filler"), os.path.join(queue, "filler")]
        subprocess.run(["dd", "if=/dev/zero", "of=" + fillers[0], "bs=4k"], stderr=subprocess.DEVNULL)
        control.send_all(self)
        case.send_all(self)
        for subject, envelope_id in case.ids.items():
            self.assertTrue(gw.wait_log("%s: SCAN: Analysis put off: cannot write the part file %s/vestra-av." %
                                        (envelope_id, tmp), 60), (subject, gw.log()[-3000:]))
        case.check_nothing_wrong(self)
        subprocess.run(["dd", "if=/dev/zero", "of=" + fillers[1], "bs=4k"], stderr=subprocess.DEVNULL)
        with self.assertRaises(smtplib.SMTPResponseException) as refused:
            gw.send(SENDER, RECIPIENTS, mail("late", b"Content-Type: text/plain\r\n\r\nlate\r\n"))
        self.assertEqual(refused.exception.smtp_code, 451)
        # Another attempt each, with both full: put off again (the queue's
        # own changes write over the files they replace, so they still go).
        self.assertTrue(wait_for(lambda: all(gw.log().count("%s: SCAN: Analysis put off" % i) >= 2
                                             for i in case.ids.values()), PUT_OFF_SECONDS + 60), gw.log()[-5000:])
        case.check_nothing_wrong(self)
        for filler in fillers:
            os.unlink(filler)
        self.wait_settled(control)
        self.wait_settled(case, PUT_OFF_SECONDS + 180)
        control.check_as_without_shortage(self, deliveries(control.gw.relay, control.tag))
        case.check_as_without_shortage(self, deliveries(control.gw.relay, control.tag))

    @unittest.skipIf(os.environ.get("VESTRA_SANITIZED") == "1",
                     "the sanitizer runtime takes descriptors of its own: three spare ones test nothing there")
    def test_open_file_limit_lowered_while_running(self):
        """The running daemon's open-file limit is lowered to a few
        descriptors over what it holds (prlimit), and mail arrives in its
        queue: what runs short is put off, not judged. With the limit put
        back every message goes as it goes without the shortage."""
        control = self.control("control")
        case = ShortageCase(self, "limit", seeded=False)
        case.gw.start()
        pid = case.gw.process.pid
        held = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/limits" % pid) as f:
            soft = int(re.search(r"Max open files\s+(\d+)", f.read()).group(1))
        # The daemon runs as its owner user: that user may lower its soft
        # limit and raise it again (root may lack CAP_SYS_RESOURCE here).
        set_limit = (["runuser", "-u", OWNER, "--"] if IS_ROOT else []) + ["prlimit", "--pid", str(pid)]
        subprocess.run(set_limit + ["--nofile=%d:" % (held + 3)], check=True)
        try:
            case.seed()
            self.assertTrue(wait_for(lambda: "Too many open files" in case.gw.log(), 60), case.gw.log()[-3000:])
            # Every message has met the shortage, or got through it. While
            # the log file cannot be opened either, its lines go to stderr.
            self.assertTrue(wait_for(lambda: all(
                "%s: SCAN: Analysis put off" % i in case.gw.log_or_said() or
                "srcid=%s, status=" % i in case.gw.log_or_said() for i in case.ids.values()), 60),
                case.gw.log_or_said()[-3000:])
            case.check_nothing_wrong(self)
        finally:
            subprocess.run(set_limit + ["--nofile=%d:" % soft], check=True)
        self.wait_settled(control)
        self.wait_settled(case, PUT_OFF_SECONDS + 180)
        expected = deliveries(control.gw.relay, control.tag)
        control.check_as_without_shortage(self, expected)
        case.check_as_without_shortage(self, expected)

    def test_engine_processes_short_of_descriptors_or_memory(self):
        """The running engine processes' open-file limit, and in another
        daemon their address space, is cut to what they hold (prlimit by the
        owner user), and mail arrives: what an engine process could not
        check is put off, not judged (no clean message blocked or
        quarantined, EICAR never delivered). With the limits lifted every
        message goes as it goes without the shortage."""
        # (tag, limit, its name in /proc, the limit that leaves no room)
        cuts = [
            ("enginefiles", "nofile", "Max open files", lowest_free_descriptor),
            ("enginememory", "as", "Max address space", address_space_full),
        ]
        warm = mail("warm", b"Content-Type: text/plain\r\n\r\nwarm\r\n")
        control = ShortageCase(self, "control", seeded=False)
        control.gw.start()
        control.gw.send(SENDER, RECIPIENTS, warm.replace(b"warm", b"warm-control"))
        control.seed()
        cases = []
        for tag, option, name, cut in cuts:
            case = ShortageCase(self, tag, seeded=False)
            case.gw.start()
            # A first message starts the scan server and a scanning child.
            case.gw.send(SENDER, RECIPIENTS, warm.replace(b"warm", ("warm-" + tag).encode()))
            self.assertTrue(case.gw.wait_log("SCANNED, group=", 60), case.gw.log()[-3000:])
            case.option, case.name = option, name
            for pid in engine_processes(case.gw):
                set_limit(pid, "--%s=%d:" % (option, cut(pid)))
            case.seed()
            cases.append(case)
        try:
            for case in cases:
                with self.subTest(case.tag):
                    self.assertTrue(wait_for(lambda: all(
                        "%s: SCAN: Analysis put off" % i in case.gw.log() or "srcid=%s, status=" % i in case.gw.log()
                        for i in case.ids.values()), 90), case.gw.log()[-3000:])
                    self.assertIn(" in an engine process: ", case.gw.log())
                    case.check_nothing_wrong(self)
        finally:
            # Scanning children forked meanwhile have the cut limit too.
            for case in cases:
                for pid in engine_processes(case.gw):
                    set_limit(pid, "--%s=%s:" % (case.option, limits(pid, case.name)[1]))
        self.wait_settled(control)
        expected = deliveries(control.gw.relay, control.tag)
        control.check_as_without_shortage(self, expected)
        for case in cases:
            with self.subTest(case.tag):
                self.wait_settled(case, PUT_OFF_SECONDS + 180)
                case.check_as_without_shortage(self, expected)


if __name__ == "__main__":
    unittest.main()
