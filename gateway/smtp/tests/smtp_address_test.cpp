// MAIL FROM and RCPT TO paths and ESMTP parameters: what is taken, what is
// refused with which reply, and the domain every stage reads.
#include <gtest/gtest.h>

#include <sstream>

#include "gateway/core/mail_address.h"
#include "gateway/smtp/smtp_address.h"
#include "gateway/smtp/smtp_exceptions.h"

namespace {

// Runs tables of MAIL and RCPT arguments through the parser and the checks that follow it,
// comparing either the parsed value or the exact reply. Paths go through ParseMailAddress, which
// gives back an address and its domain or throws. Parameters are first split by ParseEsmtpParams,
// which lower-cases keywords, and then judged by separate checks for values, NOTIFY, ENVID, ORCPT
// and BODY. Those checks take the parsed form, so the tests that call them directly pass
// lower-case keywords.
struct AddressCase {
  const char* path;
  bool mail;
  const char* address;  // expected address, or the refusal's reply line
};

// Returns the address or the reply, so one column of the table serves both outcomes. An empty
// string is the accepted null path of MAIL. Exceptions other than ESMTPError are not caught and
// fail the test.
std::string Parse(const std::string& path, bool mail) {
  std::string address, domain;
  try {
    ParseMailAddress(path, "postmaster@gw.test", mail, address, domain);
  } catch (const ESMTPError& e) {
    return e.ReplyText();
  }
  return address;
}

// For paths without their angle brackets, whether both or the closing one are absent, and for an
// empty argument. What is wrong inside the brackets gets a 553.
const char kSyntax[] = "501 5.5.2 Syntax error in parameters or arguments";
// MAIL has this one refusal for a bad address, while RCPT tells two kinds apart.
const char kMail553[] = "553 5.1.7 Requested action not taken: mailbox name not allowed";
const char kRcpt553[] = "553 5.1.3 Requested action not taken: mailbox name not allowed";
// For recipients without a domain or without a local part, such as <postmaster2>, <a@> and
// <@example.org>. Bad characters and malformed routes get kRcpt553 instead.
const char kRcptNoDomain[] = "553 5.1.1 Requested action not taken: mailbox name not allowed";

TEST(ParseMailAddress, Cases) {
  // Quoting decides several pairs. In <"a\\"@example.org> the backslash is itself escaped and the
  // next quote closes, so the address is taken. In <"a\"@example.org> the quote is escaped and the
  // string never closes. In <"a\\"b"@example.org> the string closes before b, which leaves stray
  // text. Angle brackets are refused even when quoted or escaped.
  const AddressCase cases[] = {
      {"<a@Example.ORG>", true, "a@example.org"},
      {"<User.Name@example.org>", false, "User.Name@example.org"},
      {"<>", true, ""},
      {"<>", false, kRcptNoDomain},
      {"<postmaster>", false, "postmaster@gw.test"},
      {"<postmaster>", true, "postmaster@gw.test"},
      // RFC 5321 reads the word without regard to case.
      {"<Postmaster>", false, "postmaster@gw.test"},
      {"<POSTMASTER>", true, "postmaster@gw.test"},
      {"<postmaster2>", false, kRcptNoDomain},
      {"<@relay.test,@other.test:user@example.org>", false, "user@example.org"},
      {"<@relay.test:\"a:b\"@example.org>", false, "\"a:b\"@example.org"},
      {"<@relay.test:>", true, kMail553},
      // A source route is "@" and a domain, as often as it is given, each
      // after a comma: any other shape is no address this server reads.
      {"<@>", false, kRcptNoDomain},
      {"<@>", true, kMail553},
      {"<@a.test,@>", false, kRcptNoDomain},
      {"<@a.test:>", true, kMail553},
      {"<@:a@example.org>", false, kRcpt553},
      {"<@:a@example.org>", true, kMail553},
      {"<@,@a.test:b@example.org>", false, kRcpt553},
      {"<@a.test,:b@example.org>", false, kRcpt553},
      {"<@a.test,b.test:c@example.org>", false, kRcpt553},
      {"<@a.test@b.test:c@example.org>", false, kRcpt553},
      {"<@a_b.test:c@example.org>", false, kRcpt553},
      {"<@[192.0.2.1]:c@example.org>", false, kRcpt553},
      {":a@example.org", false, kSyntax},
      {"<:a@example.org>", false, kRcpt553},
      // A source route begins with "@": a colon elsewhere is part of the
      // local part, which must quote or escape it.
      {"<a@b:c@example.org>", false, kRcpt553},
      {"<evil.test:a@example.org>", false, kRcpt553},
      {"<evil.test:a@example.org>", true, kMail553},
      {"<a\\:bob@example.org>", false, "a\\:bob@example.org"},
      {"<\"john doe\"@example.org>", false, "\"john doe\"@example.org"},
      {"<\"a\"b\"@example.org>", false, kRcpt553},
      {"<\"a\\\"b\"@example.org>", false, "\"a\\\"b\"@example.org"},
      {"<\"a:b\"@example.org>", false, "\"a:b\"@example.org"},
      {"<\"a\\\\\"@example.org>", false, "\"a\\\\\"@example.org"},
      {"<\"a\\\"@example.org>", false, kRcpt553},
      {"<\"a\\\\\"b\"@example.org>", false, kRcpt553},
      {"<\"a\\\\\"@target.example>\"@allowed.example>", false, kRcpt553},
      {"<\"a>b\"@example.org>", false, kRcpt553},
      {"<a\\>b@example.org>", false, kRcpt553},
      {"<\"<\"@example.org>", true, kMail553},
      {"<@route.test<:a@example.org>", false, kRcpt553},
      {"<a\\ b@example.org>", false, "a\\ b@example.org"},
      {"<a b@example.org>", false, kRcpt553},
      {"<.a@example.org>", false, kRcpt553},
      {"<a.@example.org>", false, kRcpt553},
      {"<a..b@example.org>", false, kRcpt553},
      {"<a(b)@example.org>", false, kRcpt553},
      {"<a@exa_mple.org>", false, kRcpt553},
      {"<a@example.org.>", true, kMail553},
      {"<a@-example.org>", true, kMail553},
      {"<a@example-.org>", false, kRcpt553},
      {"<a@ex..ample.org>", false, kRcpt553},
      {"<a@[10.0.0.1]>", false, kRcpt553},
      {"<a@ex\xc3\xa4mple.org>", false, kRcpt553},
      {"<@example.org>", false, kRcptNoDomain},
      // A quoted empty local part is as empty: rules read it as "@example.org".
      {"<\"\"@example.org>", false, kRcptNoDomain},
      {"<\"\"@example.org>", true, kMail553},
      {"<@a.test:\"\"@example.org>", false, kRcptNoDomain},
      {"<\" \"@example.org>", false, "\" \"@example.org"},
      {"<a@>", false, kRcptNoDomain},
      {"<a@>", true, kMail553},
      {"a@example.org", false, kSyntax},
      {"<a@example.org", false, kSyntax},
      {"<", false, "501 5.5.2 Syntax error in parameters or arguments"},
      {"", true, "501 5.5.2 Syntax error in parameters or arguments"},
  };
  for (const auto& c : cases) {
    // The path and the command are printed, as many paths appear twice with different replies.
    EXPECT_EQ(Parse(c.path, c.mail), c.address) << c.path << (c.mail ? " (MAIL)" : " (RCPT)");
  }
}

// The log says why an address was refused; the client gets the reply alone.
TEST(ParseMailAddress, RefusalsSayWhy) {
  const std::pair<const char*, const char*> cases[] = {
      {"<zo\xc3\xab@example.org>", "8-bit characters in the address, and SMTPUTF8 is not offered"},
      {"<a@ex\xc3\xa4mple.org>", "8-bit characters in the address, and SMTPUTF8 is not offered"},
      {"<\"zo\xc3\xab\"@example.org>", "8-bit characters in the address, and SMTPUTF8 is not offered"},
      {"<\"john", "no \">\" ends the path before a blank"},
      {"a@example.org", "the path is not in angle brackets"},
      {"<a@exa_mple.org>", "characters not allowed in the domain"},
      {"<a(b)@example.org>", "characters not allowed in the local part"},
      {"<>", "the null path names no recipient"},
      {"<Postmasters>", "no domain"},
      {"<evil.test:a@example.org>", "characters not allowed in the local part"},
      {"<@relay.test:>", "a source route before no mailbox"},
      {"<@:a@example.org>", "a malformed source route"},
      {"<@a.test,b.test:c@example.org>", "a malformed source route"},
      {"<\"a@example.org\">", "no \"@\" outside quotes before the domain"},
      {"<a\\@example.org>", "no \"@\" outside quotes before the domain"},
  };
  for (const auto& [path, why] : cases) {
    std::string address, domain;
    try {
      // Parsed as a recipient, which is why the null path is refused here.
      ParseMailAddress(path, "postmaster@gw.test", false, address, domain);
      // Does not leave the loop, so one accepted path does not hide the results of the others.
      ADD_FAILURE() << path << " accepted";
    } catch (const ESMTPRefusal& e) {
      EXPECT_EQ(e.Why(), why) << path;
    }
  }
}

TEST(ParseMailAddress, GivesTheLowerCaseDomain) {
  std::string address, domain;
  // The source route is dropped and the domain lower-cased, while "Bob" keeps its case, since the
  // local part may be case-sensitive. The postmaster address can be empty because no bare
  // postmaster is given.
  ParseMailAddress("<@route.test:Bob@Mail.Example.ORG>", "", false, address, domain);
  EXPECT_EQ(address, "Bob@mail.example.org");
  EXPECT_EQ(domain, "mail.example.org");
}

// Reception checks the relay rules against the domain it gives back; split,
// routing and the resolver read the stored address with MailAddressDomain.
// Both must name the same domain, however the local part hides an "@".
TEST(ParseMailAddress, DomainIsTheOneEveryStageReads) {
  // A reader that stopped at the first "@" would take evil.test as the domain in the first four
  // paths. In the third the escaped quote keeps the string open, so the "@" after it is still
  // quoted. "%" and "!" have no routing meaning and stay in the local part.
  const std::pair<const char*, const char*> cases[] = {
      {"<\"victim@evil.test\"@Example.org>", "\"victim@evil.test\"@example.org"},
      {"<a\\@evil.test@example.org>", "a\\@evil.test@example.org"},
      {"<\"a\\\"@evil.test\"@example.org>", "\"a\\\"@evil.test\"@example.org"},
      {"<@a.test,@b.test:x\\@evil.test@example.org>", "x\\@evil.test@example.org"},
      {"<a%evil.test@example.org>", "a%evil.test@example.org"},
      {"<evil.test!b@example.org>", "evil.test!b@example.org"},
  };
  for (const auto& [path, expected] : cases) {
    std::string address, domain;
    ParseMailAddress(path, "", false, address, domain);
    EXPECT_EQ(address, expected) << path;
    EXPECT_EQ(domain, "example.org") << path;
    // MailAddressDomain sees the stored address without brackets or source route, and must still
    // reach the same domain.
    EXPECT_EQ(MailAddressDomain(address), domain) << path;
  }
}

TEST(ParseEsmtpParams, KeywordsAndValues) {
  // Leading blanks are skipped. BODY and RET values are lower-cased, ENVID keeps its case as it is
  // an identifier of the sender, and a keyword without a value gets an empty one.
  std::istringstream mail("  SIZE=100 BODY=8BITMIME ENVID=AbC RET=Hdrs SMTPUTF8");
  EsmtpParams params;
  ParseEsmtpParams(mail, true, params);
  EXPECT_EQ(params,
            (EsmtpParams{{"size", "100"}, {"body", "8bitmime"}, {"envid", "AbC"}, {"ret", "hdrs"}, {"smtputf8", ""}}));
  std::istringstream rcpt("ORCPT=rfc822;Bob@X NOTIFY=Success,DELAY");
  // Emptied so that the MAIL parameters cannot appear in the comparison below.
  params.clear();
  ParseEsmtpParams(rcpt, false, params);
  // NOTIFY is lower-cased, but ORCPT keeps "Bob@X" because it carries an address.
  EXPECT_EQ(params, (EsmtpParams{{"orcpt", "rfc822;Bob@X"}, {"notify", "success,delay"}}));
}

// Every parameter RFC 3461, 5321 and 6531 refuse is refused with the reply
// Postfix gives it: an unknown one, one of the other command, a keyword
// without its value, a second NOTIFY, ORCPT, RET or ENVID, a bad SIZE, RET
// or NOTIFY value.
TEST(ParseEsmtpParams, RefusedAsPostfixRefusesThem) {
  const char* const kNotify = "501 5.5.4 Bad NOTIFY parameter syntax";
  // Some oddities are accepted. SIZE and BODY may repeat, and a SIZE too large for 64 bits passes
  // as digits. An empty item in "success,,failure" is skipped, while "," alone names no condition
  // and is refused. NEVER twice is still NEVER alone.
  const struct {
    bool mail;
    const char* params;
    const char* reply;  // empty: accepted
  } cases[] = {
      {true, "FOO=bar", "555 5.5.4 Unsupported option: FOO=bar"},
      {false, "FOO=bar", "555 5.5.4 Unsupported option: FOO=bar"},
      {true, "FOO", "555 5.5.4 Unsupported option: FOO"},
      {true, "BODY", "555 5.5.4 Unsupported option: BODY"},
      {false, "NOTIFY", "555 5.5.4 Unsupported option: NOTIFY"},
      {true, "NOTIFY=NEVER", "555 5.5.4 Unsupported option: NOTIFY=NEVER"},
      {true, "ORCPT=rfc822;a@b", "555 5.5.4 Unsupported option: ORCPT=rfc822;a@b"},
      {false, "RET=FULL", "555 5.5.4 Unsupported option: RET=FULL"},
      {false, "SIZE=1", "555 5.5.4 Unsupported option: SIZE=1"},
      {false, "SMTPUTF8", "555 5.5.4 Unsupported option: SMTPUTF8"},
      {true, "SMTPUTF8=yes", "555 5.5.4 Unsupported option: SMTPUTF8=yes"},
      {true, "SMTPUTF8", ""},
      {true, "smtputf8 BODY=8BITMIME", ""},
      {true, "SIZE=abc", "501 5.5.4 Bad message size syntax"},
      {true, "SIZE=12x", "501 5.5.4 Bad message size syntax"},
      {true, "SIZE=", "501 5.5.4 Bad message size syntax"},
      {true, "SIZE=-1", "501 5.5.4 Bad message size syntax"},
      {true, "SIZE=99999999999999999999", ""},
      {true, "SIZE=1 SIZE=2 BODY=7BIT BODY=8BITMIME", ""},
      {true, "RET=BOGUS", "501 5.5.4 Bad RET parameter syntax"},
      {true, "RET=", "501 5.5.4 Bad RET parameter syntax"},
      {true, "RET=FULL RET=HDRS", "501 5.5.4 Bad RET parameter syntax"},
      {true, "RET=full RET=full", "501 5.5.4 Bad RET parameter syntax"},
      {true, "ENVID=x ENVID=y", "501 5.5.4 Bad ENVID parameter syntax"},
      {false, "NOTIFY=SUCCESS NOTIFY=FAILURE", kNotify},
      {false, "ORCPT=rfc822;a@b ORCPT=rfc822;c@d", "501 5.5.4 Bad ORCPT parameter syntax"},
      {false, "NOTIFY=NEVER,SUCCESS", kNotify},
      {false, "NOTIFY=FAILURE,NEVER", kNotify},
      {false, "NOTIFY=NEVER,NEVER", ""},
      {false, "NOTIFY=BOGUS", kNotify},
      {false, "NOTIFY=SUCCESS,BOGUS", kNotify},
      {false, "NOTIFY=", kNotify},
      {false, "NOTIFY=,", kNotify},
      {false, "NOTIFY=success,,failure", ""},
      {false, "NOTIFY=Never", ""},
      // The reply shows a long or odd word cut and with "?" for what a
      // reply may not carry.
      {true, "X\x7f=\x01", "555 5.5.4 Unsupported option: X?=?"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.params);
    EsmtpParams params;
    // Stays empty when nothing throws, which is how the table marks an accepted case.
    std::string reply;
    try {
      ParseEsmtpParams(in, c.mail, params);
      // Called for RCPT as well, where it must find nothing to refuse.
      RequireMailValues(params);
      for (const auto& [keyword, value] : params) {
        // NOTIFY values are checked here and not while parsing. The comparison relies on the
        // keyword being lower-cased already.
        if (keyword == "notify") ParseNotify(value);
      }
    } catch (const ESMTPError& e) {
      reply = e.ReplyText();
    }
    EXPECT_EQ(reply, c.reply) << (c.mail ? "MAIL " : "RCPT ") << c.params;
  }
  // A word of 903 bytes; the reply quotes the unknown word, so it has to be cut.
  std::istringstream long_word("X" + std::string(900, 'x') + "=1");
  EsmtpParams params;
  try {
    ParseEsmtpParams(long_word, true, params);
    ADD_FAILURE() << "a long unknown parameter was accepted";
  } catch (const ESMTPError& e) {
    EXPECT_LT(e.ReplyText().size(), 200u);
  }
}

// NEVER stands alone; the conditions are a set.
TEST(ParseNotify, Conditions) {
  EXPECT_EQ(ParseNotify("never"), (NotifySet{kNotifyNever}));
  // The repeated "success" collapses and the order does not matter.
  EXPECT_EQ(ParseNotify("delay,success,failure,success"), (NotifySet{kNotifySuccess, kNotifyFailure, kNotifyDelay}));
}

// ENVID and ORCPT reach the next hop as given and the delivery reports
// decoded: only xtext of printable ASCII passes, so no control, 8-bit or "="
// byte travels on, written out or as "+XX".
TEST(DsnParams, OnlyXtextOfPrintableAsciiPasses) {
  // "+XX" needs two upper-case hex digits, so "+2bb" and "+2" fail, and the decoded byte must be
  // printable too, so "+0D" fails. Decoding happens once: "+2B0D" is a plus sign followed by "0D"
  // and passes. ORCPT also needs a non-empty type before ";", while the part after it may be
  // empty.
  struct Case {
    const char* keyword;
    const char* value;
    bool accepted;
  } cases[] = {
      {"envid", "", true},
      {"envid", "QQ314159", true},
      {"envid", "a+2Bb+3D+20+7E", true},
      {"envid", "a+2Bb+3D+0D+0A", false},
      {"envid", "amb+0D+40example.org", false},
      {"envid", "a+7F", false},
      {"envid", "caf+C3+A9", false},
      {"envid", "a+2bb", false},
      {"envid", "a+2", false},
      {"envid", "a+", false},
      {"envid", "a=b", false},
      {"envid",
       "a\x01"
       "b",
       false},
      {"envid", "a\x7f", false},
      {"envid", "caf\xc3\xa9", false},
      {"orcpt", "rfc822;bob@example.org", true},
      {"orcpt", "rfc822;a+2Bb@example.org", true},
      {"orcpt", "rfc822;amb+2B0D+40example.org", true},
      {"orcpt", "rfc822;amb+0D+40example.org", false},
      {"orcpt", "x-type;", true},
      {"orcpt", "bob@example.org", false},
      {"orcpt", ";bob@example.org", false},
      {"orcpt", "rfc 822;bob", false},
      {"orcpt", "rfc822;b\x1bob", false},
      {"orcpt", "rfc822;b=ob", false},
      {"orcpt", "rfc822;caf\xc3\xa9@example.org", false},
  };
  for (const auto& c : cases) {
    // The unrelated size entry checks that the value is found by keyword and that other parameters
    // are left alone.
    const EsmtpParams params = {{"size", "1"}, {c.keyword, c.value}};
    std::string reply;
    try {
      // Both checks run for both keywords, so each must pass when its own parameter is absent.
      RequireEnvidXtext(params);
      RequireOrcptXtext(params);
    } catch (const ESMTPError& e) {
      reply = e.ReplyText();
    }
    EXPECT_EQ(reply.empty(), c.accepted) << c.keyword << "=" << c.value << ": " << reply;
    if (!c.accepted) {
      // The first ten characters are the code, the status and the space after it; the wording is
      // left open.
      EXPECT_EQ(reply.substr(0, 10), "501 5.5.4 ") << c.value;
    }
  }
}

TEST(DsnParams, BodyIsSevenBitOrEightBitMime) {
  // Values arrive in lower case as the parser leaves them, yet the reply shows them in upper case.
  // An empty value gets the general syntax error, not the one for an unsupported option.
  const std::pair<const char*, const char*> cases[] = {
      {"7bit", ""},
      {"8bitmime", ""},
      {"binarymime", "555 5.5.4 Unsupported option: BODY=BINARYMIME"},
      {"foo", "555 5.5.4 Unsupported option: BODY=FOO"},
      {"", "501 5.5.2 Syntax error in parameters or arguments"},
  };
  for (const auto& [value, expected] : cases) {
    std::string reply;
    try {
      // Accepting is silent: the function returns without throwing and reply stays empty.
      RequireKnownBody({{"size", "1"}, {"body", value}});
    } catch (const ESMTPError& e) {
      reply = e.ReplyText();
    }
    EXPECT_EQ(reply, expected) << value;
  }
  // A long value is cut in the reply: a reply line stays within 512 bytes.
  try {
    RequireKnownBody({{"body", std::string(900, 'x')}});
    ADD_FAILURE() << "a long BODY value was accepted";
  } catch (const ESMTPError& e) {
    EXPECT_LT(e.ReplyText().size(), 200u);
  }
}

TEST(LeadingNumber, DigitsAtTheStartOnly) {
  // Reading stops at the first character that is not a digit; without any digit the result is 0.
  EXPECT_EQ(LeadingNumber("1234abc"), 1234u);
  EXPECT_EQ(LeadingNumber("abc"), 0u);
  EXPECT_EQ(LeadingNumber(""), 0u);
  // A number too large stays at the highest 64-bit value instead of wrapping round to a small one,
  // so a huge SIZE still compares as huge.
  EXPECT_EQ(LeadingNumber("99999999999999999999999"), ~0ull);
}

}  // namespace
