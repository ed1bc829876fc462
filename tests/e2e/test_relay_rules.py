"""One reading of a recipient from RCPT to delivery, through the real daemon
with access rules that make 127.0.0.1 an inside client (it may relay
anywhere) and 127.0.0.2 an outside one (it may send to example.org only):
routing in a local part from outside, the domain a quoted or escaped local
part is routed by, ENVID and ORCPT values, and a mailbox named twice."""
import re
import shutil
import smtplib
import tempfile
import unittest

from gateway_harness import CaptureRelay, Gateway, message, wait_for
from private_postfix import PostfixUnavailable, PrivatePostfix

INSIDE = "127.0.0.1"
OUTSIDE = "127.0.0.2"
RULES = ["allow from 127.0.0.1 to any", "allow from any to *@example.org", "deny from any to any"]

# Local parts that a next hop may read as a route to evil.test.
ROUTING_FORMS = [
    "a%evil.test@example.org",
    "evil.test!b@example.org",
    '"c@evil.test"@example.org',
    "d\\@evil.test@example.org",
    "@x.test,@y.test:e%evil.test@example.org",
]


class RulesGateway(Gateway):
    """A gateway with the access rules above, and optionally more forward
    routes in front of the sample's route for "any"."""

    def __init__(self, routes=(), **kwargs):
        self.routes = list(routes)
        super().__init__(**kwargs)

    def config_text(self, replacements):
        text = super().config_text(replacements)
        text = re.sub(r"^Rule=.*\n", "", text, flags=re.M)
        text = text.replace("[vestra.access]\n", "[vestra.access]\n" + "".join("Rule=%s\n" % r for r in RULES))
        routes = "".join("ForwardRoute=%s\n" % r for r in self.routes)
        return text.replace("[vestra.forward]\n", "[vestra.forward]\n" + routes)


def session(gw, client):
    """An SMTP session to the gateway from the client address given."""
    smtp = smtplib.SMTP("127.0.0.1", gw.port, timeout=30, source_address=(client, 0))
    smtp.ehlo("client.test")
    return smtp


def transaction(gw, client, recipients, mail_params=""):
    """MAIL and one RCPT per recipient, sent as written (no quoting by
    smtplib); the replies to the RCPTs, the session left open."""
    smtp = session(gw, client)
    code, _ = smtp.docmd("MAIL FROM:<s@example.net>" + mail_params)
    assert code == 250, code
    return smtp, [smtp.docmd("RCPT TO:<%s>" % r) for r in recipients]


class RoutingFromOutsideTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gw = RulesGateway()
        cls.gw.drop_control(".c_avir_off")
        cls.gw.start()

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    def test_each_routing_form_is_refused_from_outside_and_taken_from_inside(self):
        smtp, replies = transaction(self.gw, OUTSIDE, ROUTING_FORMS + ["plain@example.org"])
        smtp.quit()
        for recipient, (code, text) in zip(ROUTING_FORMS, replies):
            self.assertEqual((code, text), (554, b"5.7.1 Requested action not taken: relaying by "
                                                 b"sender-specified routing denied"), recipient)
        self.assertEqual(replies[-1][0], 250)
        for recipient in ROUTING_FORMS:
            collapsed = recipient.split(":")[-1]
            self.assertTrue(self.gw.wait_log("RECEIVE: Relaying by sender-specified routing prohibited for sender "
                                             "127.0.0.2, from s@example.net to %s." % collapsed), recipient)

        smtp, replies = transaction(self.gw, INSIDE, ROUTING_FORMS)
        self.assertEqual([code for code, _ in replies], [250] * len(ROUTING_FORMS))
        code, _ = smtp.data(message("routed from inside"))
        smtp.quit()
        self.assertEqual(code, 250)
        self.assertTrue(self.gw.relay.wait_count(1))
        envelope = self.gw.relay.messages()[0][0]
        # The capture relay refuses a backslash outside quotes, which RFC 5321
        # has no place for; the gateway passed it on as its inside client sent it.
        self.assertEqual(envelope[1:], ["RCPT TO:<%s>" % r.split(":")[-1] for r in ROUTING_FORMS if "\\@" not in r])

    def test_other_domains_stay_refused_as_before_and_log_no_del(self):
        smtp, replies = transaction(self.gw, OUTSIDE, ["b@evil.test", '"x\x7fy"@evil.test'])
        smtp.quit()
        self.assertEqual([code for code, _ in replies], [550, 550])
        self.assertTrue(self.gw.wait_log('RECEIVE: Relaying prohibited for sender 127.0.0.2, from s@example.net '
                                         'to "x y"@evil.test.'))
        self.assertNotIn("\x7f", self.gw.log())


class QuotedDomainRouteTest(unittest.TestCase):
    """A quoted "@" in the local part leaves example.org the
    domain at every stage: split, the send manager and the resolver send the
    mail by example.org's route, never by that of "any"."""

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="vestra-protected-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.protected = CaptureRelay(folder)
        self.addCleanup(self.protected.stop)
        self.gw = RulesGateway(routes=["example.org [127.0.0.1:%d]" % self.protected.port])
        self.addCleanup(self.gw.close)
        self.gw.drop_control(".c_avir_off")

    def test_a_quoted_local_part_leaves_by_the_protected_route(self):
        self.gw.start()
        local = ['"victim@evil.test"@example.org', "plain@example.org"]
        # Alone (no split) and beside another domain (split into two).
        for recipients in (local, local + ["other@example.net"]):
            smtp, replies = transaction(self.gw, INSIDE, recipients)
            self.assertEqual([code for code, _ in replies], [250] * len(recipients))
            self.assertEqual(smtp.data(message("quoted"))[0], 250)
            smtp.quit()
        self.assertTrue(self.protected.wait_count(2))
        self.assertTrue(self.gw.relay.wait_count(1))
        self.assertTrue(wait_for(lambda: self.gw.queue_files() == []), self.gw.queue_files())
        for envelope, _ in self.protected.messages():
            self.assertEqual(envelope[1:], ["RCPT TO:<%s>" % r for r in local])
        self.assertEqual([e[1:] for e, _ in self.gw.relay.messages()], [["RCPT TO:<other@example.net>"]])
        self.assertIn("SPLITTED, domain=<example.org>, nrcpt=2", self.gw.log())
        self.assertIn("SPLITTED: domain=<example.org>, nrcpt=2", self.gw.log())
        self.assertNotIn("domain=<evil.test", self.gw.log())


class RulesGatewayTest(unittest.TestCase):
    """A test of its own gateway with the rules above, scanning off."""

    def setUp(self):
        self.gw = RulesGateway()
        self.addCleanup(self.gw.close)
        self.gw.drop_control(".c_avir_off")
        self.gw.start()


class DsnParametersTest(RulesGatewayTest):
    """ENVID and ORCPT reach the next hop and delivery reports: only xtext
    (RFC 3461) is taken, anything else is refused before it is stored."""

    def test_values_that_are_not_xtext_are_refused(self):
        envid_reply = b"5.5.4 Syntax error in parameters or arguments: ENVID must be xtext (RFC 3461)"
        orcpt_reply = b"5.5.4 Syntax error in parameters or arguments: ORCPT must be type;xtext (RFC 3461)"
        smtp = session(self.gw, INSIDE)
        for value in (b"a\x7fb", b"caf\xc3\xa9", b"a=b", b"a+2b"):
            smtp.send(b"MAIL FROM:<s@example.net> ENVID=" + value + b"\r\n")
            self.assertEqual(smtp.getreply(), (501, envid_reply), value)
        self.assertEqual(smtp.docmd("MAIL FROM:<s@example.net> ENVID=QQ+2B1")[0], 250)
        for value in (b"b@example.org", b"rfc822;b\x01@example.org", b"rfc822;b\xc3\xa9@example.org"):
            smtp.send(b"RCPT TO:<b@example.org> ORCPT=" + value + b"\r\n")
            self.assertEqual(smtp.getreply(), (501, orcpt_reply), value)
        self.assertEqual(smtp.docmd("RCPT TO:<b@example.org> ORCPT=rfc822;b+2Bx@example.org")[0], 250)
        self.assertEqual(smtp.data(message("dsn values"))[0], 250)
        smtp.quit()
        self.assertTrue(self.gw.relay.wait_count(1))
        self.assertEqual(self.gw.relay.messages()[0][0][1:], ["RCPT TO:<b@example.org>"])
        self.assertIn("RECEIVE: Refused, client client.test[127.0.0.1]: 501 5.5.4 Syntax error in parameters or "
                      "arguments: ENVID must be xtext (RFC 3461) (MAIL FROM:<s@example.net> ENVID=a_b: ENVID is not "
                      "xtext)", self.gw.log())


class DuplicateRecipientTest(RulesGatewayTest):

    def test_a_mailbox_named_twice_goes_once(self):
        recipients = ["a@example.org", "@a.test,@b.test:a@example.org", "a@EXAMPLE.org", "a@example.org",
                      "A@example.org"]
        smtp, replies = transaction(self.gw, OUTSIDE, recipients)
        self.assertEqual([code for code, _ in replies], [250] * len(recipients))
        self.assertEqual(smtp.data(message("twice"))[0], 250)
        smtp.quit()
        self.assertTrue(self.gw.relay.wait_count(1))
        # The local part keeps its case (RFC 5321): A@ is another mailbox.
        self.assertEqual(self.gw.relay.messages()[0][0][1:], ["RCPT TO:<a@example.org>", "RCPT TO:<A@example.org>"])
        self.assertTrue(self.gw.wait_log("RECEIVED, from=<s@example.net>, nrcpt=2,"))


class TwoHopTest(unittest.TestCase):
    """The gateway in front of a stock Postfix that serves example.org and
    rewrites the percent hack, bang paths and quoted "@": from outside, no
    form of recipient reaches the outside domain behind it; from inside the
    same forms do, which shows that the pair would relay them."""

    def setUp(self):
        self.outside_folder = tempfile.mkdtemp(prefix="vestra-outside-")
        self.addCleanup(shutil.rmtree, self.outside_folder, True)
        self.outside = CaptureRelay(self.outside_folder)
        self.addCleanup(self.outside.stop)
        try:
            self.postfix = PrivatePostfix(self.outside.port)
        except PostfixUnavailable as e:
            self.skipTest("no private Postfix: %s" % e)
        self.addCleanup(self.postfix.close)
        self.gw = RulesGateway(routes=["example.org [127.0.0.1:%d]" % self.postfix.port])
        self.addCleanup(self.gw.close)
        self.gw.drop_control(".c_avir_off")
        self.gw.start()

    def test_nothing_reaches_an_outside_domain_from_an_outside_client(self):
        smtp, replies = transaction(self.gw, OUTSIDE, ROUTING_FORMS + ["plain@example.org"])
        self.assertEqual([code for code, _ in replies], [554] * len(ROUTING_FORMS) + [250])
        self.assertEqual(smtp.data(message("from outside"))[0], 250)
        smtp.quit()
        # The plain recipient is Postfix's own (it discards local mail).
        self.assertTrue(wait_for(lambda: self.gw.queue_files() == []), self.gw.queue_files())

        smtp, replies = transaction(self.gw, INSIDE, ROUTING_FORMS)
        self.assertEqual([code for code, _ in replies], [250] * len(ROUTING_FORMS))
        self.assertEqual(smtp.data(message("from inside"))[0], 250)
        smtp.quit()
        self.assertTrue(self.outside.wait_count(1, timeout=60), self.postfix.maillog()[-3000:])
        self.assertTrue(wait_for(self.postfix.queue_empty, 60), self.postfix.maillog()[-3000:])
        rcpts = sorted(r for envelope, data in self.outside.messages() for r in envelope[1:]
                       if b"Subject: from inside" in data)
        # Postfix read every form as a route: each one left for evil.test.
        self.assertEqual(rcpts, ["RCPT TO:<%s@evil.test>" % local for local in "abcde"])
        outside_mail = [data for _, data in self.outside.messages() if b"Subject: from outside" in data]
        self.assertEqual(outside_mail, [])


if __name__ == "__main__":
    unittest.main()
