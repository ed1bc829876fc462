"""Messages attached as files, read as maildrop's reformime, ripmime,
mblaze's mshow and mpack's munpack read them, through the real daemon with
the bundled bases: the shapes of test_mime_readings (a part header cut by a
line that is no field, delimiters that match only without letter case,
quoted-printable those readers decode otherwise, uuencode from "BEGIN",
each reader's encoding field, BinHex, parts written out in a text, a
multipart without a subtype), each found, sent as an .eml file in
application/octet-stream, where the gateway's
MIME parser does not look and the mail-format module of the bases reads
it, and a few inside a ZIP. A user who saves the attachment and opens it in
one of those readers gets EICAR from each as sent (test_mime_readings
shows it of the shapes, this test of the ZIPs); what the next hop gets
gives none to any reader of other_readers, followed into the messages they
extract, and the policy's recipient gets nothing. Ordinary messages
attached so (Python's email test corpus, and the ordinary shapes of
test_mime_readings) are delivered as checked clean."""
import glob
import io
import os
import re
import shutil
import unittest
import zipfile

import other_readers
from gateway_harness import wait_for
from mail_checks import (BLOCKED, EICAR, KEEP, SENDER, GatewayTestCase, canonical, copies_by_recipient,
                         received_id, scanned_statuses)
from test_mime_readings import READERS, cases, ordinary, readers_getting_eicar
from test_module_readers import file_part, with_attachment
from test_ordinary_mail import BLOCKED as UNSURE_CORPUS, CORPUS

# Messages in messages: the attached file, a message forwarded in it, a
# message in a ZIP.
MESSAGE_DEPTH = 3

IN_ZIP = ("cut-by-text", "case-one-delimiter", "qp-one-hex-digit", "uu-begin-upper")


def as_file(subject, inner):
    return with_attachment(subject, file_part(b"x.eml", b"application/octet-stream", inner))


def zipped(subject, inner):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("x.eml", inner)
    return with_attachment(subject, file_part(b"mail.zip", b"application/zip", out.getvalue()))


def eicar_paths_each(messages):
    """The paths of the readers (other_readers') that get an object
    beginning with EICAR out of each message, or out of a message they get
    out of it, as deep as MESSAGE_DEPTH."""
    return other_readers.eicar_readers_each(messages, MESSAGE_DEPTH)


@unittest.skipUnless(all(shutil.which(reader) for reader in READERS), "reformime, ripmime, mshow or munpack missing")
class AttachedReadingsTest(GatewayTestCase):

    def send_all(self, table, recipients):
        """Sends each (subject, message) to the recipients; returns
        {subject: {group: status}} once the policy has scanned each."""
        gw = self.gw
        for subject, data in table:
            gw.send(SENDER, recipients, data)
        ids = {subject: wait_for(lambda: received_id(gw.log(), subject + "@example.org"), 30) for subject, _ in table}
        self.assertTrue(all(ids.values()), ids)
        self.assertTrue(wait_for(lambda: gw.queue_files() == [], 180), gw.queue_files())
        self.assertTrue(wait_for(lambda: all("policy" in scanned_statuses(gw.log(), i) for i in ids.values()), 30))
        log = gw.log()
        return {subject: scanned_statuses(log, ids[subject]) for subject, _ in table}

    def test_what_the_readers_decode_from_an_attached_message_is_checked(self):
        shapes = {subject: (data, reader) for subject, data, reader in cases()}
        table = [("file-" + subject, as_file("file-" + subject, data), reader)
                 for subject, (data, reader) in shapes.items()]
        table += [("zip-" + subject, zipped("zip-" + subject, shapes[subject][0]), shapes[subject][1])
                  for subject in IN_ZIP]
        # test_mime_readings shows that the reader named gets EICAR out of
        # each shape as sent; here, that it does so out of the ZIP too.
        zips = [(subject, data, reader) for subject, data, reader in table if subject.startswith("zip-")]
        for (subject, _, reader), found in zip(zips, eicar_paths_each([data for _, data, _ in zips])):
            self.assertTrue(any(reader in path for path in found), (subject, found))
        statuses = self.send_all([(subject, data) for subject, data, _ in table], [BLOCKED, KEEP])
        subjects = [subject for subject, _, _ in table]
        delivered = [(subject, recipient, copy) for subject in subjects
                     for recipient, copy in copies_by_recipient(self.gw.relay, subject).items()]
        for subject in subjects:
            with self.subTest(subject):
                # Where the module cannot read a shape for sure, the
                # readings it makes of it find what the readers get.
                self.assertEqual(statuses[subject]["policy"], "DETECTED", statuses[subject])
                self.assertNotIn(BLOCKED, copies_by_recipient(self.gw.relay, subject))
        got = eicar_paths_each([copy for _, _, copy in delivered])
        for (subject, recipient, copy), paths in zip(delivered, got):
            with self.subTest(subject, recipient=recipient):
                self.assertEqual(paths, set())
                self.assertEqual(readers_getting_eicar(copy), [])

    def test_ordinary_attached_messages_are_clean(self):
        table = []
        for path in sorted(glob.glob(os.path.join(CORPUS, "msg_*.txt"))):
            name = os.path.basename(path)
            if name in UNSURE_CORPUS:
                continue
            with open(path, "rb") as f:
                table.append(("corpus-" + name[:-4], f.read()))
        table += ordinary()
        if not table:
            self.skipTest("Python's email test corpus is missing")
        sent = [("file-" + subject, as_file("file-" + subject, data)) for subject, data in table]
        statuses = self.send_all(sent, [BLOCKED])
        for subject, data in sent:
            with self.subTest(subject):
                self.assertEqual(statuses[subject]["policy"], "CLEAN", statuses[subject])
                copy = copies_by_recipient(self.gw.relay, subject)[BLOCKED]
                self.assertTrue(copy.endswith(canonical(data)), copy[-400:])


if __name__ == "__main__":
    unittest.main()
