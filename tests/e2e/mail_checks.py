"""What the end-to-end tests of infected mail hold every delivered message
to, read with Python's email package: no EICAR in anything a reader can
decode from it, and, for the recipient of a group that replaces every part,
no part the gateway did not see.

The groups below sit beside the sample configuration's [vestra.policy]
(which blocks infected mail and mail that could not be checked):
  keep@...  the processed copy: infected parts removed, unchecked ones replaced
  all@...   every part replaced by a placeholder (filtered by its MIME type)
"""
import binascii
import collections
import concurrent.futures
import email
import email.policy
import os
import re
import smtplib
import time
import unittest

from gateway_harness import BASES, Gateway

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
PLACEHOLDER = b"was removed by the mail gateway"
# The daemon's test hook: a folder to write the hashes of checked files into.
CHECKED_HASHES = "VESTRA_TEST_CHECKED_HASHES"
SENDER = "alice@example.org"
BLOCKED, KEEP, ALL = "blocked@example.com", "keep@example.com", "all@example.com"

GROUPS = """
[vestra.group:keep]
Recipients=keep@*
BlockMessage=none
ActionInfected=remove
ActionError=placeholder

[vestra.group:all]
Recipients=all@*
BlockMessage=none
IncludeByMime=*
ActionFiltered=placeholder
ActionInfected=placeholder
ActionError=placeholder
"""


class GatewayTestCase(unittest.TestCase):
    """A test with the daemon on the sample configuration and the groups
    above, its bundled bases loaded, delivering to the capture relay. With
    record_checked, the daemon hashes every file its engine checks
    (checked_hashes)."""
    replacements = None
    record_checked = False

    def setUp(self):
        if not (BASES and os.path.exists(os.path.join(BASES, "zeb.set"))):
            self.skipTest("the bundled base set is not built")
        self.gw = Gateway(self.replacements)
        # Closed however the test ends, a failed start in here included.
        self.addCleanup(self.gw.close)
        with open(self.gw.config, "a") as f:
            f.write(GROUPS)
        if self.record_checked:
            self.checked_folder = os.path.join(self.gw.root, "checked")
            os.makedirs(self.checked_folder)
            os.chmod(self.checked_folder, 0o777)  # the daemon's owner writes there
            self.gw.env[CHECKED_HASHES] = self.checked_folder
        self.gw.start()
        self.assertTrue(self.gw.wait_log('Manager "Send" started.'))


# SMTP clients at once: under the sample configuration's
# MaximalIncomingSessionsPerIP, with room for sessions still ending.
SENDERS = 2


def send_side_by_side(gw, items):
    """Sends each (sender, recipients, message), SENDERS at a time; a client
    refused for too many sessions of its address tries again."""
    def send(item):
        for _ in range(300):
            try:
                return gw.send(*item)
            except smtplib.SMTPConnectError as e:
                if e.smtp_code != 421:
                    raise
                time.sleep(0.1)  # for a session of this address to end
        return gw.send(*item)

    with concurrent.futures.ThreadPoolExecutor(SENDERS) as pool:
        list(pool.map(send, items))


def checked_hashes(folder):
    """The SHA-256 (hex) of every file the daemon's engine checked."""
    try:
        with open(os.path.join(folder, "checked")) as f:
            return set(f.read().split())
    except FileNotFoundError:
        return set()


FIELD_LINE = re.compile(rb"[\x21-\x39\x3b-\x7e]+[ \t]*:")


def canonical(data):
    """The message as the gateway stores it: CR LF line ends only. The CRs
    right before an LF belong to its line end; inside a line a CR is a blank
    in the header and in what reception takes for a part's header (the
    fields behind a line that begins with "--", or behind the header of a
    part that names a forwarded message), and ends a line elsewhere in the
    body. The header ends at its empty line or at the first line that cannot
    be a field, an empty line put before that one. (The data as smtplib
    sends it: the last line gets a line end when it has none.)"""
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    out = []
    header = True
    seen_field = False
    part_header = forwarded = False
    for line in lines:
        line = line.rstrip(b"\r")
        blanked = line.replace(b"\r", b" ")
        if header:
            if blanked[:1] in (b" ", b"\t") and seen_field or FIELD_LINE.match(blanked):
                seen_field = True
                out.append(blanked + b"\r\n")
                continue
            header = False
            out.append(b"\r\n")
            if not blanked:
                continue
        if part_header and not blanked:
            part_header, forwarded = forwarded, False
        elif part_header and (blanked[:1] in (b" ", b"\t") or FIELD_LINE.match(blanked)):
            forwarded = forwarded or (blanked.lower().startswith(b"content-type:") and b"message/" in blanked.lower())
            out.append(blanked + b"\r\n")
            continue
        else:
            part_header, forwarded = blanked.startswith(b"--"), False
        out += [piece + b"\r\n" for piece in line.split(b"\r")]
    return b"".join(out)


def parse(data, policy=email.policy.compat32):
    return email.message_from_bytes(data, policy=policy)


def inline_uu(payload):
    """The files of uuencoded blocks standing in a text, as a reader that
    decodes them inline would see them."""
    files = []
    for line in payload.splitlines():
        if re.match(rb"begin [0-7]+", line):
            files.append(b"")
        elif files and files[-1] is not None:
            if line.strip() == b"end":
                files.append(None)
                continue
            try:
                files[-1] += binascii.a2b_uu(line)
            except binascii.Error:
                pass
    return [f for f in files if f is not None]


def decoded_leaves(data, policy=email.policy.compat32):
    """(part, files) of every leaf at any depth, forwarded messages entered:
    its decoded payload and the uuencoded blocks in it (as Python's email
    package reads the message under the policy)."""
    for part in parse(data, policy).walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        yield part, [payload] + inline_uu(payload)


def eicar_inside(data, policy=email.policy.compat32):
    """True when a reader can get the EICAR test file (a file that begins
    with it) out of the message."""
    return any(f.startswith(EICAR) for _, files in decoded_leaves(data, policy) for f in files)


def base64_reading(part):
    """The leaf's text decoded as base64, as readers that find a transfer
    encoding field inside another header line read it; empty where it is
    no base64."""
    text = part.get_payload(decode=False)
    if not isinstance(text, str):
        return b""
    try:
        return binascii.a2b_base64(text.encode("ascii", "replace"))
    except binascii.Error:
        return b""


def clean_leaves(data):
    """The decoded files of every leaf that holds no EICAR, as a multiset:
    what a copy that only loses infected parts must still hold. A leaf that
    another reader decodes to EICAR is infected too."""
    return collections.Counter(f for part, files in decoded_leaves(data)
                               if not any(x.startswith(EICAR) for x in files + [base64_reading(part)])
                               for f in files)


def defects(data):
    return [type(d).__name__ for part in parse(data).walk() for d in part.defects]


def unseen_parts(data):
    """The leaves of a copy for ALL that are no placeholder: parts the gateway
    did not see (and so did not replace)."""
    return [part.get_content_type() for part, files in decoded_leaves(data) if PLACEHOLDER not in files[0]]


def received_id(log, message_id):
    """The envelope id the gateway gave the message with that Message-ID."""
    found = re.search(r"(\w+): RECEIVED, from=.*message-id=<%s>" % re.escape(message_id), log)
    return found.group(1) if found else None


def scanned_statuses(log, envelope_id):
    """{group: status} of the SCANNED lines of a received envelope."""
    return dict(re.findall(r'SCANNED, group="(\w+)", nrcpt=\d+, srcid=%s, status="(\w+)"' % re.escape(envelope_id),
                           log))


def copies_by_recipient(relay, subject):
    """{recipient: message} of the copies of SENDER's message with that
    subject (notifications come from the null sender)."""
    copies = {}
    for envelope, data in relay.messages():
        if envelope[0] != "MAIL FROM:<%s>" % SENDER or b"\r\nSubject: %s\r\n" % subject.encode() not in data:
            continue
        for line in envelope[1:]:
            copies[line[len("RCPT TO:<"):-1]] = data
    return copies
