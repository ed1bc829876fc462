#!/usr/bin/python3
"""Python smtplib against the gateway's SMTP server: one case per run.

Usage: smtplib_cases.py PORT CASE. Exits 0 when the case holds; what the
queue holds afterwards is checked by the calling test.
"""
import smtplib
import sys

MESSAGE = (
    "From: Alice <alice@example.org>\r\n"
    "To: Bob <bob@example.org>\r\n"
    "Subject: smtplib\r\n"
    "Date: Mon, 14 Dec 2026 08:00:00 +0000\r\n"
    "Message-ID: <smtplib-1@example.org>\r\n"
    "\r\n"
    "caf\u00e9 body line\r\n"
    ".leading dot\r\n"
).encode("utf-8")


def connect(port):
    return smtplib.SMTP("127.0.0.1", port, local_hostname="client.test", timeout=20)


def case_ehlo(port):
    with connect(port) as s:
        code, text = s.ehlo()
        assert code == 250, (code, text)
        lines = text.decode().split("\n")
        assert lines[0] == "gw.test hello client.test[127.0.0.1]", lines
        assert s.does_esmtp
        for feature in ("enhancedstatuscodes", "pipelining", "8bitmime", "dsn"):
            assert s.has_extn(feature), feature
        assert s.esmtp_features["size"] == "10485760", s.esmtp_features
        code, text = s.noop()
        assert (code, text) == (250, b"2.1.0 OK"), (code, text)
        code, text = s.verify("bob")
        assert code == 252 and b"Cannot VRFY user" in text, (code, text)


def case_dsn(port):
    with connect(port) as s:
        refused = s.sendmail(
            "alice@example.org",
            ["bob@example.org", "carol@EXAMPLE.ORG"],
            MESSAGE,
            mail_options=["SIZE=%d" % len(MESSAGE), "BODY=8BITMIME", "RET=FULL", "ENVID=Env-ID.42"],
            rcpt_options=["NOTIFY=SUCCESS,FAILURE", "ORCPT=rfc822;Bob@Example.org"],
        )
        assert refused == {}, refused


def case_ret_hdrs_notify_never(port):
    with connect(port) as s:
        s.sendmail("alice@example.org", ["bob@example.org"], MESSAGE,
                   mail_options=["RET=HDRS"], rcpt_options=["NOTIFY=NEVER", "ORCPT=rfc822;x@example.org"])


def case_some_refused(port):
    with connect(port) as s:
        refused = s.sendmail("alice@example.org", ["bob@example.org", "eve@elsewhere.test", "bad_domain@exa_mple.org"],
                             MESSAGE)
        assert refused == {
            "eve@elsewhere.test": (550, b"5.7.1 Requested action not taken: mailbox unavailable"),
            "bad_domain@exa_mple.org": (553, b"5.1.3 Requested action not taken: mailbox name not allowed"),
        }, refused


def case_all_refused(port):
    with connect(port) as s:
        try:
            s.sendmail("alice@example.org", ["eve@elsewhere.test"], MESSAGE)
        except smtplib.SMTPRecipientsRefused as e:
            assert e.recipients == {"eve@elsewhere.test": (550, b"5.7.1 Requested action not taken: mailbox unavailable")}
        else:
            raise AssertionError("recipient accepted")
        # The transaction was reset; the session goes on.
        assert s.noop()[0] == 250


def case_size_refused(port):
    with connect(port) as s:
        try:
            s.sendmail("alice@example.org", ["bob@example.org"], MESSAGE, mail_options=["SIZE=10485761"])
        except smtplib.SMTPSenderRefused as e:
            assert (e.smtp_code, e.smtp_error) == (552, b"5.2.3 Requested mail action aborted: exceeded storage allocation"), e
        else:
            raise AssertionError("size accepted")


def case_bad_sender(port):
    with connect(port) as s:
        try:
            s.sendmail("alice@-example.org", ["bob@example.org"], MESSAGE)
        except smtplib.SMTPSenderRefused as e:
            assert e.smtp_code == 553 and e.smtp_error.startswith(b"5.1.7 "), e
        else:
            raise AssertionError("sender accepted")


def main():
    port, case = int(sys.argv[1]), sys.argv[2]
    globals()["case_" + case](port)
    return 0


if __name__ == "__main__":
    sys.exit(main())
