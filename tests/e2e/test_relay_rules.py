"""One reading of a recipient from RCPT to delivery, through the real daemon
with access rules that make 127.0.0.1 an inside client (it may relay
anywhere) and 127.0.0.2 an outside one (it may send to example.org only):
routing in a local part from outside, the domain a quoted or escaped local
part is routed by, a colon outside a source route, ENVID, ORCPT and BODY
values and how delivery reports show them, a mailbox named twice."""
import email
import email.policy
import re
import shutil
import smtplib
import tempfile
import unittest

from gateway_harness import CaptureRelay, Gateway, ScriptedRelay, message, wait_for
from private_postfix import PostfixUnavailable, PrivatePostfix

INSIDE = "127.0.0.1"
OUTSIDE = "127.0.0.2"
# 127.0.0.3 may relay anywhere but to secret.test; no outside client may
# reach ceo@example.org, with an address extension ("+x") or without, as the
# README's access rules show.
PARTLY = "127.0.0.3"
RULES = ["allow from 127.0.0.1 to any", "deny from 127.0.0.3 to *@secret.test", "allow from 127.0.0.3 to any",
         "deny from any to ceo@example.org", "deny from any to ceo+*@example.org", "allow from any to *@example.org",
         "deny from any to any"]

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

    def test_a_deny_rule_holds_for_every_form_of_what_it_denies(self):
        """A client denied one domain may not route (the domain inside a
        local part is read by no rule), and quotes or escapes that only
        quote a local part hide no mailbox from a rule."""
        smtp, replies = transaction(self.gw, PARTLY, ["a%secret.test@example.org", "secret.test!b@example.org",
                                                      "c@secret.test", "d@other.test"])
        smtp.quit()
        self.assertEqual([code for code, _ in replies], [554, 554, 550, 250])
        forms = ["ceo@example.org", '"ceo"@example.org', "c\\eo@example.org", "CEO@example.org",
                 # The extensions a next hop with the delimiter "+" delivers to ceo.
                 "ceo+x@example.org", '"ceo+x"@example.org', "CEO+Board@example.org"]
        smtp, replies = transaction(self.gw, OUTSIDE, forms + ["ceox@example.org", "other@example.org"])
        smtp.quit()
        self.assertEqual([code for code, _ in replies], [550] * len(forms) + [250, 250])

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


class ParametersTest(RulesGatewayTest):
    """ENVID and ORCPT reach the next hop and delivery reports: only xtext
    (RFC 3461) of printable ASCII is taken, anything else is refused before
    it is stored. BODY is 7BIT or 8BITMIME, the two this server offers;
    "postmaster" is read in any case."""

    def test_values_refused_and_taken(self):
        envid = (501, b"5.5.4 Syntax error in parameters or arguments: ENVID must be xtext of printable ASCII "
                      b"(RFC 3461)")
        orcpt = (501, b"5.5.4 Syntax error in parameters or arguments: ORCPT must be type;xtext of printable ASCII "
                      b"(RFC 3461)")
        mailbox = (553, b"5.1.3 Requested action not taken: mailbox name not allowed")
        steps = [(b"MAIL FROM:<s@example.net> ENVID=" + value, envid)
                 for value in (b"a\x7fb", b"caf\xc3\xa9", b"a=b", b"a+2b", b"a+0D+0Ab", b"caf+C3+A9")]
        steps += [(b"MAIL FROM:<s@example.net> BODY=" + value, (555, b"5.5.4 Unsupported option: BODY=" + shown))
                  for value, shown in ((b"BINARYMIME", b"BINARYMIME"), (b"foo", b"FOO"))]
        steps += [(b"MAIL FROM:<Postmaster> ENVID=QQ+2B1 BODY=7BIT", (250, b"2.1.0 OK"))]
        steps += [(b"RCPT TO:<b@example.org> ORCPT=" + value, orcpt)
                  for value in (b"b@example.org", b"rfc822;b\x01@example.org", b"rfc822;b\xc3\xa9@example.org",
                                b"rfc822;amb+0D+40example.org")]
        steps += [(b"RCPT TO:<evil.test:b@example.org>", mailbox),
                  (b"RCPT TO:<b@example.org> ORCPT=rfc822;b+2Bx@example.org", (250, b"2.1.0 OK")),
                  (b"RCPT TO:<POSTMASTER>", (250, b"2.1.0 OK"))]
        smtp = session(self.gw, INSIDE)
        for command, reply in steps:
            smtp.send(command + b"\r\n")
            self.assertEqual(smtp.getreply(), reply, command)
        self.assertEqual(smtp.data(message("dsn values"))[0], 250)
        smtp.quit()
        # Split by domain: one message for example.org, one for localhost.
        self.assertTrue(self.gw.relay.wait_count(2))
        self.assertEqual(sorted(line for envelope, _ in self.gw.relay.messages() for line in envelope),
                         ["MAIL FROM:<postmaster@localhost>"] * 2 +
                         ["RCPT TO:<b@example.org>", "RCPT TO:<postmaster@localhost>"])
        log = self.gw.log()
        refused = "RECEIVE: Refused, client client.test[127.0.0.1]"
        for line in (refused + ": 501 5.5.4 Syntax error in parameters or arguments: ENVID must be xtext of "
                     "printable ASCII (RFC 3461) (MAIL FROM:<s@example.net> ENVID=a_b: ENVID is not xtext of "
                     "printable ASCII)",
                     refused + ": 555 5.5.4 Unsupported option: BODY=BINARYMIME (MAIL FROM:<s@example.net> "
                     "BODY=BINARYMIME: only 7BIT and 8BITMIME are offered)",
                     refused + ", from=<postmaster@localhost>, to=none: 553 5.1.3 Requested action not taken: "
                     "mailbox name not allowed (RCPT TO:<evil.test:b@example.org>: characters not allowed in the "
                     "local part)"):
            self.assertIn(line, log)


class DeliveryReportValuesTest(unittest.TestCase):
    """A delivery report shows ENVID and ORCPT decoded whole, as Python's
    email package reads them: two values that differ never read alike."""

    def setUp(self):
        self.gw = RulesGateway(relay=ScriptedRelay)
        self.addCleanup(self.gw.close)
        self.gw.drop_control(".c_avir_off")
        self.gw.start()

    def test_envid_and_orcpt_read_decoded(self):
        smtp = session(self.gw, INSIDE)
        self.assertEqual(smtp.docmd("MAIL FROM:<s@example.net> ENVID=amb+2B0D+20id")[0], 250)
        for local, orcpt in (("unknown", "rfc822;amb+2B0D+40example.org"), ("dmarc", "rfc822;amb+2B+40example.org")):
            self.assertEqual(smtp.docmd("RCPT TO:<%s@example.org> NOTIFY=FAILURE ORCPT=%s" % (local, orcpt))[0], 250)
        self.assertEqual(smtp.data(message("reported"))[0], 250)
        smtp.quit()
        self.assertTrue(self.gw.relay.wait_count(1, timeout=60), self.gw.log()[-3000:])
        reports = [email.message_from_bytes(data, policy=email.policy.compat32)
                   for _, data in self.gw.relay.messages() if b"report-type=delivery-status" in data]
        self.assertEqual(len(reports), 1, self.gw.log()[-3000:])
        report = reports[0]
        self.assertEqual(report.defects, [])
        status = next(part for part in report.walk() if part.get_content_type() == "message/delivery-status")
        # Per-message fields first, then one block per recipient.
        blocks = status.get_payload()
        self.assertEqual(blocks[0]["Original-Envelope-Id"], "amb+0D id")
        self.assertEqual(sorted(block["Original-Recipient"] for block in blocks[1:]),
                         ["rfc822;amb+0D@example.org", "rfc822;amb+@example.org"])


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

    def test_a_colon_outside_a_source_route_names_the_mailbox_postfix_names(self):
        """A colon is a source route's only at the start of a path: elsewhere
        it is refused, or, escaped, reaches the next hop as the mailbox it
        names there (Postfix writes it quoted), never another one."""
        smtp, replies = transaction(self.gw, OUTSIDE, ["evil.test:a@example.org", "a\\:bob@example.org",
                                                       "@x.test:plain@example.org"])
        self.assertEqual([code for code, _ in replies], [553, 250, 250])
        self.assertEqual(smtp.data(message("colon"))[0], 250)
        smtp.quit()
        self.assertTrue(wait_for(lambda: 'to=<"a:bob"@example.org>' in self.postfix.maillog(), 60),
                        self.postfix.maillog()[-3000:])
        self.assertTrue(wait_for(lambda: "to=<plain@example.org>" in self.postfix.maillog(), 60))
        for other in ("to=<a@example.org>", "to=<bob@example.org>", "evil.test"):
            self.assertNotIn(other, self.postfix.maillog())


if __name__ == "__main__":
    unittest.main()
