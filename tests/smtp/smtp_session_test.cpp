// SMTP server sessions driven over 127.0.0.1 by raw sockets (for what real
// clients never send), swaks and Python's smtplib, with the queue checked
// after every message.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gateway/mime/tests/mime_test_support.h"
#include "session_runner.h"

using smtptest::RawClient;
using smtptest::SessionRunner;
using smtptest::StoredMessage;
using Overrides = std::map<std::string, std::string>;
using namespace std::string_literals;

namespace {

const std::string kEhloReply =
    "250-gw.test hello client.test[127.0.0.1]\r\n250-ENHANCEDSTATUSCODES\r\n250-PIPELINING\r\n"
    "250-8BITMIME\r\n250-SIZE 10485760\r\n250 DSN\r\n";
const std::string kOK = "250 2.1.0 OK\r\n";
const std::string k354 = "354 Start mail input; end with <CRLF>.<CRLF>\r\n";
const std::string kComplete =
    "From: a@example.org\r\nTo: b@example.org\r\nDate: Mon, 14 Dec 2026 08:00:00 +0000\r\n"
    "Message-ID: <m1@example.org>\r\nSubject: test\r\n";

struct Command {
  int exit_code;
  std::string output;
};

Command RunCommand(const std::string& command) {
  Command result{-1, {}};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char block[4096];
  size_t n;
  while ((n = fread(block, 1, sizeof block, pipe)) > 0) result.output.append(block, n);
  const int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The next n replies, in order.
std::string Replies(RawClient& c, int n) {
  std::string all;
  for (int i = 0; i < n; ++i) all += c.Reply();
  return all;
}

// Greets with EHLO and opens a transaction for b@example.org.
void Open(RawClient& c, const std::string& greeting = "EHLO client.test") {
  ASSERT_EQ(c.Reply(), "220 gw.test ESMTP\r\n");
  c.Send(greeting + "\r\n");
  ASSERT_EQ(c.Reply().substr(0, 3), "250");
  c.Send("MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n");
  ASSERT_EQ(Replies(c, 3), kOK + kOK + k354);
}

// Greets with HELO and sends each data (up to its terminating line) in a
// transaction of its own for b@example.org; each is answered 250.
void SendMessages(RawClient& c, const std::vector<std::string>& data) {
  Open(c, "HELO client.test");
  for (size_t i = 0; i < data.size(); ++i) {
    if (i != 0) {
      c.Send("MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n");
      EXPECT_EQ(Replies(c, 3), kOK + kOK + k354);
    }
    c.Send(data[i]);
    EXPECT_EQ(c.Reply(), kOK);
  }
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// Whole-text match where "*" stands for any run of characters inside one line.
bool Like(const char* text, const char* pattern) {
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*') {
    for (const char* t = text;; ++t) {
      if (Like(t, pattern + 1)) return true;
      if (*t == '\0' || *t == '\r' || *t == '\n') return false;
    }
  }
  return *text == *pattern && Like(text + 1, pattern + 1);
}
bool Like(const std::string& text, const std::string& pattern) { return Like(text.c_str(), pattern.c_str()); }

// The message as stored, with the generated Received header (three lines)
// cut off after checking its form.
std::string WithoutReceived(const std::string& data, bool esmtp = true) {
  const std::string head =
      std::string("Received: from client.test (127.0.0.1)\r\n\tby gw.test with ") + (esmtp ? "ESMTP" : "SMTP") + " id ";
  size_t end = data.find("\r\n", head.size());
  end = end == std::string::npos ? end : data.find("\r\n", end + 2);
  if (data.compare(0, head.size(), head) != 0 || end == std::string::npos) {
    ADD_FAILURE() << "no Received header: " << data;
    return data;
  }
  const std::string rest = data.substr(head.size(), end + 2 - head.size());
  // The 13-character envelope id, then the date of the current time.
  EXPECT_TRUE(Like(rest, "*;\r\n\t*, * * * *:*:* *\r\n")) << rest;
  EXPECT_EQ(rest.find(';'), 13u) << rest;
  return data.substr(end + 2);
}

class SmtpSession : public ::testing::Test {
 protected:
  void SetUp() override {
    smtptest::TakeLog();
    smtptest::TakeStats();
  }
  void Start(const Overrides& overrides = {}, int refuse_mode = 0) {
    runner = std::make_unique<SessionRunner>(overrides, refuse_mode);
  }
  // A message is on disk before its 250 reply: no waiting needed. Whatever
  // shape it came in (lines added, dropped or mended), its envelope records
  // the size of its data file, which delivery checks the file against.
  std::vector<StoredMessage> Stored() {
    std::vector<StoredMessage> stored = runner->Stored();
    for (const StoredMessage& message : stored) {
      EXPECT_EQ(message.envelope.GetSize(), message.data.size()) << message.data;
    }
    return stored;
  }
  std::unique_ptr<SessionRunner> runner;
};

TEST_F(SmtpSession, MessageIsStoredWithReceivedHeaderAddedFieldsAndDotsRemoved) {
  Start();
  RawClient c(runner->port());
  Open(c);
  c.Send("Subject: hello\r\n\r\n..leading dot\r\nplain\r\n.\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  c.Send("QUIT\r\n");
  EXPECT_EQ(c.Reply(), "221 2.1.0 gw.test  Service closing transmission channel\r\n");
  EXPECT_TRUE(c.Closed());

  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  const CEnvelope& e = stored[0].envelope;
  EXPECT_EQ(e.GetState(), esToCheck);
  EXPECT_EQ(e.GetSender(), "a@example.org");
  EXPECT_EQ(e.GetRecipientAddresses(), std::vector<std::string>{"b@example.org"});
  EXPECT_EQ(e.GetClientAddress(), "127.0.0.1");
  const std::string id = e.GetId();
  EXPECT_EQ(e.GetMessageId(), "<" + id + "@gw.test>");
  const std::string rest = WithoutReceived(stored[0].data);
  EXPECT_TRUE(Like(rest, "Subject: hello\r\nMessage-ID: <" + id +
                             "@gw.test>\r\nDate: *\r\n"
                             "From: <a@example.org>\r\nTo: undisclosed-recipients:;\r\n\r\n.leading dot\r\nplain\r\n"))
      << rest;
  // The envelope records the size of the message stored, with the lines
  // reception added: delivery checks the data file against it.
  const std::string size = std::to_string(stored[0].data.size());
  EXPECT_EQ(std::to_string(e.GetSize()), size);

  const auto log = smtptest::TakeLog();
  EXPECT_TRUE(Contains(log, id + ": RECEIVED, Fix envelope fields=\"msgid,date,from,to\""));
  EXPECT_TRUE(Contains(log, id + ": RECEIVED, from=<a@example.org>, nrcpt=1, size=" + size +
                                ", client=[127.0.0.1], helo=<client.test>, message-id=<" + id +
                                "@gw.test> flags=\"E\""));
  const auto stats = smtptest::TakeStats();
  EXPECT_EQ(stats.at(2), 1);
  EXPECT_EQ(std::to_string(stats.at(3)), size);
  EXPECT_EQ(stats.at(4), 1);

  // The incoming archive copy: the head, an empty line, the data file.
  std::ifstream copy(runner->archive_folder() + "/" + id, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "MAIL FROM: a@example.org\nRCPT TO: b@example.org\n\n" + stored[0].data);
}

// A second gateway of ours refuses header lines past 998 characters, and a
// control character does not belong in a header.
TEST_F(SmtpSession, ReceivedHeaderCarriesASafeGreetingName) {
  Start();
  RawClient c(runner->port());
  const std::string name =
      "a\x01"
      "b\tc\x7f" +
      std::string(995 - 6, 'n');  // the longest EHLO line
  Open(c, "EHLO " + name);
  c.Send(kComplete + "\r\nbody\r\n.\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  const std::string first = stored[0].data.substr(0, stored[0].data.find("\r\n"));
  EXPECT_EQ(first.size(), 998u);
  EXPECT_EQ(first.substr(0, 21), "Received: from a?b?c?");
  EXPECT_EQ(first.substr(first.size() - 13), "n (127.0.0.1)");
  EXPECT_EQ(stored[0].data.substr(first.size(), 5), "\r\n\tby");
}

// A file name given in its RFC 2231 or RFC 2047 form reaches the part
// parameters that the name filters and templates read decoded, as mail
// clients show it, when the message came in over SMTP.
TEST_F(SmtpSession, EncodedFileNamesOfAReceivedMessageAreReadDecoded) {
  Start();
  RawClient c(runner->port());
  Open(c);
  c.Send(kComplete +
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
         "--b\r\nContent-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename*0*=UTF-8''ev%69l; filename*1*=.scr\r\n\r\nAAAA\r\n"
         "--b\r\nContent-Type: application/octet-stream; name=\"=?UTF-8?B?c2Vjb25kLnBpZg==?=\"\r\n\r\nAAAA\r\n"
         "--b--\r\n.\r\n");
  ASSERT_EQ(c.Reply(), kOK);
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  const RecordingParser parsed = ParseText(stored[0].data);
  std::vector<std::string> names;
  for (const auto& part : parsed.parts) {
    for (const auto& name : part.All("name")) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"evil.scr", "second.pif"}));
}

TEST_F(SmtpSession, GreetingEhloHeloAndSmallCommands) {
  Start();
  RawClient c(runner->port());
  EXPECT_EQ(c.Reply(), "220 gw.test ESMTP\r\n");
  c.Send("EHLO client.test\r\n");
  EXPECT_EQ(c.Reply(), kEhloReply);
  c.Send("helo\r\n\r\n   \r\n  nOoP  \r\nVRFY bob\r\nHELP me\r\nRSET\r\nHELO a\rb\r\n");
  EXPECT_EQ(c.Reply(), "501 5.5.2 Syntax error in parameters or arguments\r\n");
  EXPECT_EQ(c.Reply(), "500 5.5.1 Syntax error, command unrecognized\r\n");
  EXPECT_EQ(c.Reply(), "500 5.5.1 Syntax error, command unrecognized\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  EXPECT_EQ(c.Reply(), "252 2.1.0 Cannot VRFY user, but will accept message and attempt delivery\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  EXPECT_EQ(c.Reply(), kOK);
  // A CR inside the HELO name never reaches a reply or a header.
  EXPECT_EQ(c.Reply(), "250 gw.test hello a b[127.0.0.1]\r\n");
}

TEST_F(SmtpSession, CommandsOutOfSequenceAreRefused) {
  Start();
  RawClient c(runner->port());
  c.Reply();
  c.Send("MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\n");
  EXPECT_EQ(c.Reply(), "503 5.5.1 Bad sequence of commands\r\n");
  EXPECT_EQ(c.Reply(), "503 5.5.1 Bad sequence of commands\r\n");
  c.Send("EHLO client.test\r\n");
  c.Reply();
  c.Send(
      "MAIL FROM:<a@example.org>\r\nDATA\r\nRCPT TO:<x@elsewhere.test>\r\nRCPT TO:<b@example.org>\r\n"
      "MAIL FROM:<a@example.org>\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  EXPECT_EQ(c.Reply(), "503 5.5.1 Bad sequence of commands\r\n");  // no recipient yet
  // Refusals of the arguments cost no penalty.
  EXPECT_EQ(c.Reply(), "550 5.7.1 Requested action not taken: mailbox unavailable\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  // A second MAIL is the fourth failed command.
  EXPECT_EQ(c.Reply(), "421 4.7.0 421 Service not available, closing transmission channel\r\n");
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(runner->QueueFiles().empty());
  EXPECT_EQ(runner->Sleeps(), (std::vector<unsigned>{1, 8, 27}));
}

TEST_F(SmtpSession, RecipientIsStoredAsCheckedAgainstTheRelayRules) {
  Start();
  RawClient c(runner->port());
  c.Reply();
  c.Send("EHLO client.test\r\n");
  c.Reply();
  // An angle bracket hidden in a quoted local part once passed the relay
  // check for the last domain and was read back from the envelope file as an
  // address of another domain.
  c.Send(
      "MAIL FROM:<a@example.org>\r\n"
      "RCPT TO:<\"a\\\\\"@elsewhere.test>\"@example.org>\r\n"
      "RCPT TO:<\"a\\\\\"@example.org> ORCPT=rfc822;notify+3Dnever@example.org NOTIFY=FAILURE\r\n"
      "DATA\r\n");
  EXPECT_EQ(Replies(c, 4), kOK + "553 5.1.3 Requested action not taken: mailbox name not allowed\r\n" + kOK + k354);
  c.Send(kComplete + "\r\nbody\r\n.\r\n");
  EXPECT_EQ(c.Reply(), kOK);

  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].envelope.GetRecipients().size(), 1u);
  const CRecipient& r = stored[0].envelope.GetRecipients()[0];
  EXPECT_EQ(r.address, "\"a\\\\\"@example.org");
  EXPECT_EQ(r.notify, NotifySet{kNotifyFailure});
  EXPECT_EQ(r.orcpt, "rfc822;notify+3Dnever@example.org");
}

// Reception takes what a standard reader names, and stores it so: the word
// postmaster in any case; a colon only in a source route, which begins with
// "@" (anywhere else it must be quoted or escaped, and stays in the local
// part); a BODY this server offers; DSN values that decode to printable
// ASCII. A refused command leaves the transaction as it was.
TEST_F(SmtpSession, PathsAndParametersAreReadAsAStandardReaderReadsThem) {
  Start();
  RawClient c(runner->port());
  c.Reply();
  c.Send("EHLO client.test\r\n");
  c.Reply();
  const std::string k553 = "553 5.1.3 Requested action not taken: mailbox name not allowed\r\n";
  const std::string kDsnSyntax = "501 5.5.4 Syntax error in parameters or arguments: ";
  const std::pair<std::string, std::string> steps[] = {
      {"MAIL FROM:<a@example.org> BODY=BINARYMIME", "555 5.5.4 Unsupported option: BODY=BINARYMIME\r\n"},
      {"MAIL FROM:<a@example.org> BODY=foo", "555 5.5.4 Unsupported option: BODY=FOO\r\n"},
      {"MAIL FROM:<a@example.org> BODY=", "501 5.5.2 Syntax error in parameters or arguments\r\n"},
      {"MAIL FROM:<@:a@example.org>", "553 5.1.7 Requested action not taken: mailbox name not allowed\r\n"},
      {"MAIL FROM:<a@example.org> ENVID=amb+0D+40example.org",
       kDsnSyntax + "ENVID must be xtext of printable ASCII (RFC 3461)\r\n"},
      {"MAIL FROM:<POSTMASTER> BODY=7BIT ENVID=amb+2B0D", kOK},
      {"RCPT TO:<Postmaster>", kOK},
      {"RCPT TO:<evil.test:a@example.org>", k553},
      {"RCPT TO:<a\\:bob@example.org>", kOK},
      {"RCPT TO:<@relay.test,@other.test:c@example.org>", kOK},
      {"RCPT TO:<@>", "553 5.1.1 Requested action not taken: mailbox name not allowed\r\n"},
      {"RCPT TO:<@a.test,@>", "553 5.1.1 Requested action not taken: mailbox name not allowed\r\n"},
      {"RCPT TO:<@a.test:>", k553},
      {"RCPT TO:<@:a@b.test>", k553},
      {"RCPT TO:<d@example.org> ORCPT=rfc822;amb+0D+40example.org",
       kDsnSyntax + "ORCPT must be type;xtext of printable ASCII (RFC 3461)\r\n"},
      {"RCPT TO:<d@example.org> ORCPT=rfc822;amb+2B0D+40example.org", kOK},
      {"RCPT TO:<\"\"@example.org>", "553 5.1.1 Requested action not taken: mailbox name not allowed\r\n"},
      {"RCPT TO:<e@example.org> NOTIFY=NEVER,FAILURE", "501 5.5.4 Bad NOTIFY parameter syntax\r\n"},
      {"RCPT TO:<e@example.org> FOO=bar", "555 5.5.4 Unsupported option: FOO=bar\r\n"},
      {"DATA", k354},
  };
  for (const auto& [command, reply] : steps) {
    c.Send(command + "\r\n");
    EXPECT_EQ(c.Reply(), reply) << command;
  }
  c.Send(kComplete + "\r\nbody\r\n.\r\n");
  EXPECT_EQ(c.Reply(), kOK);

  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  const CEnvelope& envelope = stored[0].envelope;
  EXPECT_EQ(envelope.GetSender(), "postmaster@gw.test");
  EXPECT_EQ(envelope.GetEnvId(), "amb+2B0D");
  std::vector<std::string> recipients;
  for (const CRecipient& r : envelope.GetRecipients()) recipients.push_back(r.address + " " + r.orcpt);
  EXPECT_EQ(recipients, (std::vector<std::string>{"postmaster@gw.test ", "a\\:bob@example.org ", "c@example.org ",
                                                  "d@example.org rfc822;amb+2B0D+40example.org"}));
  const auto log = smtptest::TakeLog();
  EXPECT_TRUE(Contains(log,
                       "RECEIVE: Refused, client client.test[127.0.0.1]: 555 5.5.4 Unsupported option: "
                       "BODY=BINARYMIME (MAIL FROM:<a@example.org> BODY=BINARYMIME: only 7BIT and 8BITMIME "
                       "are offered)"))
      << ::testing::PrintToString(log);
  EXPECT_TRUE(Contains(log,
                       ": 553 5.1.3 Requested action not taken: mailbox name not allowed (RCPT "
                       "TO:<evil.test:a@example.org>: characters not allowed in the local part)"))
      << ::testing::PrintToString(log);
}

TEST_F(SmtpSession, PipelinedBatchIsAnsweredInOrder) {
  Start();
  RawClient c(runner->port());
  c.Reply();
  c.Send(
      "EHLO client.test\r\nMAIL FROM:<a@example.org> BODY=8BITMIME\r\nRCPT TO:<b@example.org>\r\n"
      "RCPT TO:<x@elsewhere.test>\r\nRCPT TO:<postmaster>\r\nDATA\r\n");
  EXPECT_EQ(c.Reply(), kEhloReply);
  EXPECT_EQ(c.Reply(), kOK);
  EXPECT_EQ(c.Reply(), kOK);
  EXPECT_EQ(c.Reply(), "550 5.7.1 Requested action not taken: mailbox unavailable\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  EXPECT_EQ(c.Reply(), k354);
  c.Send(kComplete + "\r\nbody\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  EXPECT_EQ(c.Reply().substr(0, 4), "221 ");
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].envelope.Is8BitMime());
  EXPECT_EQ(stored[0].envelope.GetRecipientAddresses(),
            (std::vector<std::string>{"b@example.org", "postmaster@gw.test"}));
  EXPECT_EQ(WithoutReceived(stored[0].data), kComplete + "\r\nbody\r\n");
}

// "<LF>.<LF>" and its variants, and a dot line ended by a run of CRs, must
// not end the data: the commands behind them are message text.
TEST_F(SmtpSession, BareLineFeedDotDoesNotEndTheData) {
  for (const char* fake_end : {"\n.\n", "\n.\r\n", "\r\n.\n", "\r\n.\r\r\n", "\r\n.\r\r\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(fake_end));
    Start();
    RawClient c(runner->port());
    Open(c);
    c.Send(kComplete + "\r\nbody" + fake_end +
           "MAIL FROM:<evil@example.org>\r\nRCPT TO:<b@example.org>\r\n"
           "DATA\r\nsmuggled\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(c.Reply(), kOK);
    EXPECT_EQ(c.Reply().substr(0, 4), "221 ");
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].envelope.GetSender(), "a@example.org");
    EXPECT_NE(stored[0].data.find("\r\nMAIL FROM:<evil@example.org>\r\n"), std::string::npos) << stored[0].data;
    EXPECT_NE(stored[0].data.find("\r\nsmuggled\r\n"), std::string::npos);
    // The lone dot is text, and stays a dot: only a dot followed by more
    // characters was stuffed (CRs before the line end belong to it).
    EXPECT_NE(stored[0].data.find("\r\nbody\r\n.\r\nMAIL FROM:"), std::string::npos) << stored[0].data;
    runner.reset();
  }
}

// True when every CR is followed by an LF and every LF follows a CR.
bool CanonicalLineEnds(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

// A bare CR or LF is a line end for some readers and not for others: the
// message is stored with CR LF alone, so that the analysis and the next hop
// read the same header fields and MIME lines.
TEST_F(SmtpSession, BareCarriageReturnsAndLineFeedsAreStoredAsCrLf) {
  struct Case {
    std::vector<std::string> writes;  // sent after the 354 reply, in this order
    std::string stored;               // the data file after the Received header
  };
  const Case cases[] = {
      // In the header a CR inside a line is a blank (the field goes on
      // behind it) and CRs before the CR LF are its line end; in the body
      // a CR inside a line ends a line.
      {{kComplete + "Subject: x\rBcc: evil@example.org\r\nMIME-Version: 1.0\rContent-Type: text/plain\r\n\r\n"
                    "a\rb\nc\r\r\nd\r\n.\r\n"},
       kComplete + "Subject: x Bcc: evil@example.org\r\nMIME-Version: 1.0 Content-Type: text/plain\r\n\r\n"
                   "a\r\nb\r\nc\r\nd\r\n"},
      // Every line ended CR CR LF, as a conversion of line ends that met
      // CR LF writes it: the header stays whole up to its empty line, and a
      // part's header stays whole too.
      {{"From: a@example.org\r\r\nTo: b@example.org\r\r\nDate: Mon, 14 Dec 2026 08:00:00 +0000\r\r\n"
        "Message-ID: <m1@example.org>\r\r\nSubject: test\r\r\nContent-Type: multipart/mixed; boundary=b\r\r\n"
        "\r\r\n--b\r\r\nContent-Type: text/plain\r\r\nContent-Transfer-Encoding: base64\r\r\n\r\r\naGk=\r\r\n"
        "--b--\r\r\n.\r\n"},
       kComplete + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\naGk=\r\n--b--\r\n"},
      // A run of CRs inside a header line is as many blanks; a line that
      // cannot be a field still ends the header, an empty line before it.
      {{kComplete + "X-A: 1\r\rContent-Type: multipart/mixed\r\r\nbody\r\n.\r\n"},
       kComplete + "X-A: 1  Content-Type: multipart/mixed\r\n\r\nbody\r\n"},
      {{kComplete + "No field\rX-B: 2\r\n\r\nbody\r\n.\r\n"}, kComplete + "\r\nNo field\r\nX-B: 2\r\n\r\nbody\r\n"},
      // In a part's header (behind a line that begins with "--", or the
      // header of a forwarded message behind its part's) a CR inside a
      // field is a blank, as in the message's; in the text behind, a line
      // end.
      {{kComplete + "\r\n--b\r\nContent-Type: application/pdf;\rname=\"a.pdf\"\r\n\r\nx\ry\r\n"
                    "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: a\rb\r\n\r\nc\rd\r\n-- \r\nme\rx\r\n.\r\n"},
       kComplete + "\r\n--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n\r\nx\r\ny\r\n"
                   "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: a b\r\n\r\nc\r\nd\r\n-- \r\nme\r\nx\r\n"},
      // A CR that ends one segment of input and the byte that follows in the
      // next.
      {{kComplete + "\r\nfirst\r", "second\r\n.\r\n"}, kComplete + "\r\nfirst\r\nsecond\r\n"},
      {{kComplete + "X-C: first\r", "second\r\n\r\n.\r\n"}, kComplete + "X-C: first second\r\n\r\n"},
      // A CR at the start of a header line makes it a continuation line.
      {{kComplete + "\rmore\r\n\r\nbody\r\n.\r\n"}, kComplete + " more\r\n\r\nbody\r\n"},
      // Stuffed dots: only the line as sent loses one.
      {{kComplete + "\r\n..x\r.y\r\n.\r\n"}, kComplete + "\r\n.x\r\n.y\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.writes));
    Start();
    RawClient client(runner->port());
    Open(client);
    for (const std::string& piece : c.writes) {
      client.Send(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(client.Reply(), kOK);
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(WithoutReceived(stored[0].data), c.stored);
    EXPECT_TRUE(CanonicalLineEnds(stored[0].data));
    runner.reset();
  }
}

TEST_F(SmtpSession, CarriageReturnSplitFromItsLineFeedStillEndsTheData) {
  Start();
  RawClient c(runner->port());
  Open(c);
  c.Send(kComplete + "\r\nbody\r");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  c.Send("\n.\r");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  c.Send("\n");
  EXPECT_EQ(c.Reply(), kOK);
  ASSERT_EQ(Stored().size(), 1u);
}

TEST_F(SmtpSession, LineLimitsInCommandsAndData) {
  Start();
  RawClient c(runner->port());
  c.Reply();
  c.Send("NOOP " + std::string(995, 'x') + "\r\n");  // 1000 characters
  EXPECT_EQ(c.Reply(), kOK);
  c.Send("NOOP " + std::string(996, 'x'));  // the 1001st character, no line end yet
  EXPECT_EQ(c.Reply(), "500 5.3.3 Line too long\r\n");
  // The rest of the long line is dropped without a reply of its own.
  c.Send("yyy\r\nNO\0OP\r\nNOOP\r\n"s);
  EXPECT_EQ(c.Reply(), "500 5.6.0 Bad character\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  c.Send("EHLO client.test\r\n");
  c.Reply();
  c.Send("MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n");
  EXPECT_EQ(Replies(c, 3), kOK + kOK + k354);
  // With the line end kept, 998 characters are the longest data line.
  c.Send(kComplete + "\r\n" + std::string(998, 'y') + "\r\n.\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  EXPECT_EQ(Stored().size(), 1u);
  EXPECT_EQ(runner->QueueFiles().size(), 2u);  // one envelope, one data file
}

// Real clients send a message and its final dot in one segment: a bad line
// in it must refuse the message at its end, not strand the session until its
// read time-out; nothing of the message is taken for a command, and what was
// pipelined behind the dot is answered.
TEST_F(SmtpSession, BadLineInOneWriteIsRefusedAtTheEndOfData) {
  Start({{"ReadTimeout", "30"}});
  RawClient c(runner->port());
  c.Reply();
  c.Send("EHLO client.test\r\n");
  c.Reply();
  for (const std::string& bad : {"bo\0dy"s, std::string(1001, 'z'), std::string(1500, 'z')}) {
    SCOPED_TRACE(bad.size());
    c.Send("MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n");
    EXPECT_EQ(Replies(c, 3), kOK + kOK + k354);
    c.Send(kComplete + "\r\n" + bad + "\r\nRSET\r\n.\r\nNOOP\r\n");
    EXPECT_EQ(c.Reply(3000), bad.size() > 5 ? "500 5.3.3 Line too long\r\n" : "500 5.6.0 Bad character\r\n");
    EXPECT_EQ(c.Reply(3000), kOK);  // the NOOP
  }
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(runner->QueueFiles().empty());
}

TEST_F(SmtpSession, PipelinedCommandsAfterAnOverlongLineAreAnswered) {
  Start();
  RawClient c(runner->port());
  c.Reply();
  c.Send("EHLO c\r\nNOOP " + std::string(996, 'x') + "\r\nNOOP\r\nMAIL FROM:<a@example.org>\r\nQUIT\r\n");
  EXPECT_EQ(c.Reply().substr(0, 4), "250-");
  EXPECT_EQ(c.Reply(3000), "500 5.3.3 Line too long\r\n");
  EXPECT_EQ(c.Reply(3000), kOK);
  EXPECT_EQ(c.Reply(3000), kOK);
  EXPECT_EQ(c.Reply(3000).substr(0, 4), "221 ");
}

// A bad RCPT line in a pipelined batch is refused alone: the recipients
// before and after it and the DATA go on, as a client that pipelines
// expects of a server (Postfix's client bounces the recipients it was
// answered 503 for).
TEST_F(SmtpSession, BadCommandLineInATransactionCostsOnlyItself) {
  const std::pair<std::string, std::string> bad_lines[] = {
      {"RCPT TO:<c\0@example.org>"s, "500 5.6.0 Bad character\r\n"},
      {"RCPT TO:<" + std::string(990, 'c') + "@example.org>", "500 5.3.3 Line too long\r\n"},
      {"RCPT TO:<" + std::string(3000, 'c') + "@example.org>", "500 5.3.3 Line too long\r\n"},
  };
  for (const auto& [bad, reply] : bad_lines) {
    SCOPED_TRACE(bad.size());
    Start();
    RawClient c(runner->port());
    c.Reply();
    c.Send("EHLO client.test\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\n" + bad +
           "\r\nRCPT TO:<d@example.org>\r\nDATA\r\n");
    EXPECT_EQ(c.Reply(), kEhloReply);
    EXPECT_EQ(Replies(c, 5), kOK + kOK + reply + kOK + k354);
    c.Send(kComplete + "\r\nbody\r\n.\r\n");
    EXPECT_EQ(c.Reply(), kOK);
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].envelope.GetRecipientAddresses(), (std::vector<std::string>{"b@example.org", "d@example.org"}));
    EXPECT_TRUE(Contains(smtptest::TakeLog(),
                         "RECEIVE: Refused, client client.test[127.0.0.1], from=<a@example.org>, "
                         "to=<b@example.org>: " +
                             reply.substr(0, reply.size() - 2)));
    runner.reset();
  }
}

TEST_F(SmtpSession, UnknownVerbsSlowDownAndThenEndTheSession) {
  Start();
  RawClient c(runner->port());
  c.Reply();
  for (int i = 0; i < 8; ++i) {
    c.Send("XYZZY\r\n");
    EXPECT_EQ(c.Reply(), "500 5.5.1 Syntax error, command unrecognized\r\n");
  }
  c.Send("XYZZY\r\n");
  EXPECT_EQ(c.Reply(), "421 4.7.0 421 Service not available, closing transmission channel\r\n");
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(runner->Sleeps(), (std::vector<unsigned>{1, 1, 8, 8, 27, 27, 64}));
  EXPECT_TRUE(Contains(smtptest::TakeLog(), "RECEIVE: client [127.0.0.1] looks like DoS attacker, connection closed."));
}

TEST_F(SmtpSession, RefusedClientGetsNoMailThrough) {
  Start({}, 2);
  RawClient c(runner->port());
  EXPECT_EQ(c.Reply(), "554 gw.test ESMTP do not accept messages\r\n");
  c.Send("HELO client.test\r\nNOOP\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\nDATA\r\n");
  EXPECT_EQ(c.Reply(), "250 gw.test hello client.test[127.0.0.1]\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Reply(), "503 5.5.1 Bad sequence of commands\r\n");
  EXPECT_EQ(c.Reply(), "421 4.7.0 421 Service not available, closing transmission channel\r\n");
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(runner->Sleeps(), (std::vector<unsigned>{1, 8, 27}));
}

TEST_F(SmtpSession, AcceptedMessageClearsPenalties) {
  Start();
  RawClient c(runner->port());
  c.Reply();
  for (int round = 0; round < 2; ++round) {
    c.Send("EHLO client.test\r\nNOOP\r\nNOOP\r\nNOOP\r\n");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.Reply().substr(0, 3), "250");
    c.Send("MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n");
    EXPECT_EQ(Replies(c, 3), kOK + kOK + k354);
    c.Send(kComplete + "\r\n.\r\n");
    EXPECT_EQ(c.Reply(), kOK);
  }
  EXPECT_EQ(Stored().size(), 2u);
}

TEST_F(SmtpSession, MessageLimits) {
  Start({{"MaximalIncomingMessageSize", "64"},
         {"MaximalIncomingRcptsPerMessage", "1"},
         {"MaximalIncomingMessagesPerSession", "3"},
         {"MaximalIncomingHops", "2"}});
  RawClient c(runner->port());
  c.Reply();
  c.Send("EHLO client.test\r\n");
  EXPECT_NE(c.Reply().find("250-SIZE 65536\r\n"), std::string::npos);
  c.Send(
      "MAIL FROM:<a@example.org> SIZE=65537\r\nMAIL FROM:<a@example.org> SIZE=65536\r\n"
      "RCPT TO:<b@example.org>\r\nRCPT TO:<c@example.org>\r\nDATA\r\n");
  EXPECT_EQ(c.Reply(), "552 5.2.3 Requested mail action aborted: exceeded storage allocation\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  EXPECT_EQ(c.Reply(), kOK);
  EXPECT_EQ(c.Reply(), "452 4.5.3 Requested action not taken: mailbox unavailable\r\n");
  EXPECT_EQ(c.Reply(), k354);
  // Two hops are allowed, a third one is not. Only the fields of those
  // very names are hops: a Received-SPF or Delivered-By field is none.
  c.Send("Received: one\r\nReceived-SPF: pass\r\nDelivered-By: x\r\nDelivered-To: two\r\n" + kComplete +
         "\r\nbody\r\n.\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  c.Send("MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n");
  EXPECT_EQ(Replies(c, 3), kOK + kOK + k354);
  c.Send("Received: one\r\nReceived-SPF: pass\r\nDELIVERED-TO: two\r\nreceived : three\r\n" + kComplete +
         "\r\nbody\r\n.\r\n");
  EXPECT_EQ(c.Reply(), "554 5.4.6 Transaction failed\r\n");
  // The fourth MAIL since EHLO is refused.
  c.Send("MAIL FROM:<a@example.org>\r\n");
  EXPECT_EQ(c.Reply(), "451 4.7.0 Requested action aborted: error in processing\r\n");
  // A new greeting starts the count again; a message over the limit is
  // refused after its end and leaves nothing behind.
  c.Send("EHLO again.test\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n");
  c.Reply();
  EXPECT_EQ(Replies(c, 3), kOK + kOK + k354);
  c.Send(kComplete + "\r\n");
  for (int i = 0; i < 70; ++i) c.Send(std::string(1000, 'x').replace(998, 2, "\r\n"));
  c.Send(".\r\n");
  EXPECT_EQ(c.Reply(), "552 5.2.3 Requested mail action aborted: exceeded storage allocation\r\n");

  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].envelope.GetRecipientAddresses(), std::vector<std::string>{"b@example.org"});
  EXPECT_EQ(runner->QueueFiles().size(), 2u);
  const auto stats = smtptest::TakeStats();
  EXPECT_EQ(stats.at(27), 4);
  EXPECT_EQ(stats.at(28), 2);
  EXPECT_EQ(stats.at(30), 1);
  EXPECT_EQ(stats.at(31), 1);
  // Each refusal says why: the limit it met.
  const auto log = smtptest::TakeLog();
  EXPECT_TRUE(Contains(log,
                       "to=<b@example.org>: 452 4.5.3 Requested action not taken: mailbox unavailable "
                       "(RCPT TO:<c@example.org>: too many recipients: more than "
                       "MaximalIncomingRcptsPerMessage=1 in one message)"));
  EXPECT_TRUE(Contains(log,
                       ": 554 5.4.6 Transaction failed (too many hops: 3 Received and Delivered-To fields, "
                       "more than MaximalIncomingHops=2)"));
  EXPECT_TRUE(Contains(log,
                       "to=none: 552 5.2.3 Requested mail action aborted: exceeded storage allocation "
                       "(SIZE=65537 is over MaximalIncomingMessageSize=64 KB)"));
  EXPECT_TRUE(Contains(log, "exceeded storage allocation (the message is over MaximalIncomingMessageSize=64 KB)"));
}

// The limit counts every byte of the data after dot removal, line ends
// included: a message of exactly the limit passes, one byte more does not.
// The envelope records the size stored, with the lines reception added.
TEST_F(SmtpSession, DataOfExactlyTheSizeLimit) {
  Start({{"MaximalIncomingMessageSize", "64"}});
  RawClient c(runner->port());
  c.Reply();
  c.Send("EHLO client.test\r\n");
  c.Reply();
  const std::string head = kComplete + "\r\n";
  std::string exact = head;
  while (exact.size() + 1000 <= 65536) exact += std::string(998, 'x') + "\r\n";
  exact += std::string(65536 - exact.size() - 2, 'y') + "\r\n";
  ASSERT_EQ(exact.size(), 65536u);
  const std::string over = exact.substr(0, exact.size() - 2) + "z\r\n";
  const std::string refused = "552 5.2.3 Requested mail action aborted: exceeded storage allocation\r\n";
  for (const auto& [data, reply] : {std::pair{exact, kOK}, std::pair{over, refused}}) {
    c.Send("MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n");
    EXPECT_EQ(Replies(c, 3), kOK + kOK + k354);
    c.Send(data + ".\r\n");
    EXPECT_EQ(c.Reply(), reply) << data.size();
  }
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_GT(stored[0].data.size(), 65536u);
  EXPECT_EQ(stored[0].envelope.GetSize(), stored[0].data.size());
}

// A message whose envelope cannot be stored is refused, and its incoming
// archive copy goes with it: the archive holds only what was accepted.
TEST_F(SmtpSession, FailedStoreLeavesNoArchiveCopy) {
  Start();
  RawClient c(runner->port());
  Open(c);
  // The envelope folder is gone, a file in its place: no envelope file can
  // be written there (a permission would not stop root).
  const std::string env = runner->config().QueuePath + "/env";
  std::filesystem::rename(env, env + ".away");
  std::ofstream(env) << "not a folder";
  c.Send(kComplete + "\r\nbody\r\n.\r\n");
  EXPECT_EQ(c.Reply(), "451 4.3.1 Requested action aborted: error in processing\r\n");
  std::filesystem::remove(env);
  std::filesystem::rename(env + ".away", env);
  EXPECT_TRUE(std::filesystem::is_empty(runner->archive_folder()));
  EXPECT_TRUE(runner->QueueFiles().empty());
}

TEST_F(SmtpSession, SessionSizeLimitHoldsUntilTheNextGreeting) {
  Start({{"MaximalIncomingSessionSize", "64"}});
  RawClient c(runner->port());
  c.Reply();
  c.Send("EHLO client.test\r\n");
  c.Reply();
  std::string big;
  for (int i = 0; i < 40; ++i) big += std::string(998, 'x') + "\r\n";
  const std::string refused = "451 4.7.0 Requested action aborted: error in processing\r\n";
  const std::vector<std::pair<std::string, std::string>> rounds = {
      {"", big}, {"", big}, {"", "small\r\n"}, {"EHLO client.test\r\n", "small\r\n"}};
  const std::vector<std::string> replies = {kOK, refused, refused, kOK};
  for (size_t i = 0; i < rounds.size(); ++i) {
    if (!rounds[i].first.empty()) {
      c.Send(rounds[i].first);
      c.Reply();
    }
    c.Send("MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n");
    EXPECT_EQ(Replies(c, 3), kOK + kOK + k354);
    c.Send(kComplete + "\r\n" + rounds[i].second + ".\r\n");
    EXPECT_EQ(c.Reply(), replies[i]) << i;
  }
  EXPECT_EQ(Stored().size(), 2u);
  EXPECT_EQ(smtptest::TakeStats().at(29), 2);
}

// The header block is held in memory until its end, so its size is bounded
// even below the message size limit.
// With DropMalformedMail, the fields past the limit are not read: the
// message is still refused, not dropped as if it lacked them.
TEST_F(SmtpSession, OversizedHeaderBlockIsRefused) {
  std::string folded = "X-Long: start\r\n";
  for (int i = 0; i < 300; ++i) folded += " " + std::string(997, 'h') + "\r\n";
  for (const char* drop : {"no", "yes"}) {
    Start({{"DropMalformedMail", drop}});
    RawClient c(runner->port());
    Open(c);
    c.Send(folded + kComplete + "\r\nbody\r\n.\r\nNOOP\r\n");
    EXPECT_EQ(c.Reply(), "552 5.3.4 Requested mail action aborted: exceeded storage allocation\r\n") << drop;
    EXPECT_EQ(c.Reply(), kOK);
    EXPECT_TRUE(runner->QueueFiles().empty());
  }
}

TEST_F(SmtpSession, DropMalformedMail) {
  Start({{"DropMalformedMail", "yes"}});
  RawClient c(runner->port());
  Open(c, "HELO client.test");
  c.Send("From: a@example.org\r\nSubject: no date\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  c.Send("MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n");
  EXPECT_EQ(Replies(c, 3), kOK + kOK + k354);
  c.Send(kComplete + ".\r\n");  // no empty line
  EXPECT_EQ(c.Reply(), kOK);
  c.Send("MAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n");
  EXPECT_EQ(Replies(c, 3), kOK + kOK + k354);
  c.Send(kComplete + "\r\nbody\r\n.\r\n");
  EXPECT_EQ(c.Reply(), kOK);

  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].data, kComplete + "\r\nbody\r\n");  // unchanged, no Received header
  EXPECT_EQ(runner->QueueFiles().size(), 2u);
  // Each drop names the message and says why.
  const auto log = smtptest::TakeLog();
  EXPECT_TRUE(Contains(log,
                       ": RECEIVED, Drop malformed envelope, client client.test[127.0.0.1], "
                       "from=<a@example.org>, to=<b@example.org>, message-id=none: missing header fields: "
                       "Message-ID, Date (DropMalformedMail=yes)."));
  EXPECT_TRUE(Contains(log,
                       ": RECEIVED, Drop malformed message, client client.test[127.0.0.1], "
                       "from=<a@example.org>, to=<b@example.org>, message-id=<m1@example.org>: the data ended "
                       "in the header, with no empty line after it (DropMalformedMail=yes)."));
  EXPECT_EQ(smtptest::TakeStats().at(35), 2);
}

// A header runs up to the first line that cannot be a field, as mail
// readers read it: the fields before that line stay the header, an empty
// line goes before it, and it and the rest are the body.
TEST_F(SmtpSession, HeaderEndsAtTheFirstLineThatCannotBeAField) {
  struct Case {
    std::string sent;    // the data as sent, up to the terminating line
    std::string stored;  // as stored behind the Received header ("*": any text in one line)
  };
  const std::string added = "Message-ID: <*@gw.test>\r\nDate: *\r\nFrom: <a@example.org>\r\n";
  const std::string to = "To: undisclosed-recipients:;\r\n";
  const Case cases[] = {
      // The client stuffs the dot of ".dotted": it is removed in the header
      // as in the body, as the next hop removes it. A line without a colon
      // cannot be a field; a field after it is body text.
      {"Subject: x\r\n..dotted: x\r\nMessage-ID:   \r\nNo colon here\r\nX-After: y\r\n\r\nbody\r\n",
       "Subject: x\r\n.dotted: x\r\n" + added + to + "\r\nNo colon here\r\nX-After: y\r\n\r\nbody\r\n"},
      // A Thunderbird message whose header runs straight into its preamble.
      {"From: s@example.org\r\nTo: b@example.org\r\nSubject: s\r\nContent-Type: multipart/mixed;\r\n"
       " boundary=\"bb\"\r\nThis is a multi-part message in MIME format.\r\n--bb\r\n\r\ntext\r\n--bb--\r\n",
       "From: s@example.org\r\nTo: b@example.org\r\nSubject: s\r\nContent-Type: multipart/mixed;\r\n"
       " boundary=\"bb\"\r\nMessage-ID: <*@gw.test>\r\nDate: *\r\n\r\nThis is a multi-part message in MIME "
       "format.\r\n--bb\r\n\r\ntext\r\n--bb--\r\n"},
      // An mbox line inside the header, a line of 8-bit text, a blank
      // before the name: none is a field.
      {"Subject: s\r\nFrom s@example.org Mon Dec 14 10:00:00 2026\r\nTo: b@example.org\r\n",
       "Subject: s\r\n" + added + to + "\r\nFrom s@example.org Mon Dec 14 10:00:00 2026\r\nTo: b@example.org\r\n"},
      {"Subject: s\r\nSch\xc3\xb6n: x\r\n\r\nbody\r\n",
       "Subject: s\r\n" + added + to + "\r\nSch\xc3\xb6n: x\r\n\r\nbody\r\n"},
      // A continuation line before any field continues nothing: no header.
      {" folded: x\r\nSubject: s\r\n\r\nbody\r\n", added + to + "\r\n folded: x\r\nSubject: s\r\n\r\nbody\r\n"},
      // A Message-ID whose value stands on its continuation line is one.
      {"Subject: s\r\nMessage-ID:\r\n <folded@example.org>\r\nX-Next: n\r\n\r\nbody\r\n",
       "Subject: s\r\nMessage-ID:\r\n <folded@example.org>\r\nX-Next: n\r\nDate: *\r\nFrom: <a@example.org>\r\n" + to +
           "\r\nbody\r\n"},
  };
  Start();
  RawClient c(runner->port());
  std::vector<std::string> data;
  for (const Case& one : cases) data.push_back(one.sent + ".\r\n");
  SendMessages(c, data);
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), std::size(cases));
  data.clear();
  for (const StoredMessage& message : stored) data.push_back(WithoutReceived(message.data, false));
  for (const Case& one : cases) {
    EXPECT_TRUE(std::any_of(data.begin(), data.end(), [&](const std::string& d) { return Like(d, one.stored); }))
        << one.sent;
  }
  const auto folded = std::find_if(stored.begin(), stored.end(), [](const StoredMessage& message) {
    return message.envelope.GetMessageId() == "<folded@example.org>";
  });
  EXPECT_NE(folded, stored.end());
  // Flags: HELO, no RET.
  EXPECT_TRUE(Contains(smtptest::TakeLog(), "flags=\"\""));
}

// The field table knows a field by its whole name: a Topic, Fromage, Dated
// or Message-IDs field stands for no To, From, Date or Message-ID field.
TEST_F(SmtpSession, FieldsAreKnownByTheirWholeName) {
  Start();
  RawClient c(runner->port());
  Open(c);
  c.Send("Topic: t\r\nFromage: f\r\nDated: d\r\nMessage-IDs: <m@x>\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(Like(WithoutReceived(stored[0].data),
                   "Topic: t\r\nFromage: f\r\nDated: d\r\nMessage-IDs: <m@x>\r\nMessage-ID: <*@gw.test>\r\n"
                   "Date: *\r\nFrom: <a@example.org>\r\nTo: undisclosed-recipients:;\r\n\r\nbody\r\n"));
  EXPECT_TRUE(Contains(smtptest::TakeLog(), ": RECEIVED, Fix envelope fields=\"msgid,date,from,to\""));
}

// A signature may cover fields the message lacks (a signer that oversigns
// To signs its absence) and fields as they came (an empty Message-ID): a
// signed message keeps every field it came with and gets none but
// Received, wherever its signature stands in the header.
TEST_F(SmtpSession, SignedMessageKeepsEveryFieldAndGetsNoOther) {
  const std::string signature =
      "DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=s; h=from:to:subject:message-id;\r\n"
      " bh=x; b=y\r\n";
  const std::string headers[] = {
      signature + "From: a@example.org\r\nSubject: bcc only\r\n",
      signature + "From: a@example.org\r\nMessage-ID:\r\nSubject: empty id\r\n",
      "Message-ID: \r\nFrom: a@example.org\r\n" + signature + "Subject: signed below\r\n",
  };
  Start();
  RawClient c(runner->port());
  std::vector<std::string> data;
  for (const std::string& header : headers) data.push_back(header + "\r\nbody\r\n.\r\n");
  SendMessages(c, data);
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), std::size(headers));
  std::vector<std::string> kept;
  for (const StoredMessage& message : stored) kept.push_back(WithoutReceived(message.data, false));
  for (const std::string& header : headers) {
    EXPECT_NE(std::find(kept.begin(), kept.end(), header + "\r\nbody\r\n"), kept.end()) << header;
  }
  EXPECT_FALSE(Contains(smtptest::TakeLog(), "Fix envelope fields"));
}

// Field syntax as RFC 5322 has it (any printable name, blanks before the
// colon in its obsolete form) and mail exported from a mail store (an mbox
// "From " line first): the header stays the message's header, with its
// From, To and Subject; the mbox line leaves it, and the obsolete blanks
// before a colon go (every reader then reads the same header).
TEST_F(SmtpSession, HeaderInEveryFieldSyntaxIsKept) {
  const std::string fields =
      "From: <s@example.org>\r\nTo: <b@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n";
  struct Case {
    std::string header;  // as sent
    std::string stored;  // as stored behind the Received header
    std::string message_id;
  };
  const Case cases[] = {
      {"Subject : hello\r\n" + fields + "Message-ID: <a@x>\r\n",
       "Subject: hello\r\n" + fields + "Message-ID: <a@x>\r\n", "<a@x>"},
      {"1X-Score: 5\r\nSubject: s\r\n" + fields + "Message-ID: <b@x>\r\n",
       "1X-Score: 5\r\nSubject: s\r\n" + fields + "Message-ID: <b@x>\r\n", "<b@x>"},
      {"From sender@example.org Mon Dec 14 10:00:00 2026\r\nSubject: s\r\n" + fields + "Message-ID: <c@x>\r\n",
       "Subject: s\r\n" + fields + "Message-ID: <c@x>\r\n", "<c@x>"},
      {"Subject: s\r\n" + fields + "Message-ID\t : <d@x>\r\n", "Subject: s\r\n" + fields + "Message-ID: <d@x>\r\n",
       "<d@x>"},
      // A first line in the obsolete field form is a field, not an mbox line.
      {"From : <s@example.org>\r\nSubject: s\r\nTo: <b@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
       "Message-ID: <e@x>\r\n",
       "From: <s@example.org>\r\nSubject: s\r\nTo: <b@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
       "Message-ID: <e@x>\r\n",
       "<e@x>"},
  };
  Start();
  RawClient c(runner->port());
  std::vector<std::string> data;
  for (const Case& one : cases) data.push_back(one.header + "\r\nbody\r\n.\r\n");
  SendMessages(c, data);
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), std::size(cases));
  for (const Case& one : cases) {
    const auto it = std::find_if(stored.begin(), stored.end(), [&](const StoredMessage& message) {
      return message.envelope.GetMessageId() == one.message_id;
    });
    ASSERT_NE(it, stored.end()) << one.header;
    // Nothing was missing: no field added.
    EXPECT_EQ(WithoutReceived(it->data, false), one.stored + "\r\nbody\r\n") << one.header;
  }
}

TEST_F(SmtpSession, EmptyMessageGetsAllFields) {
  Start();
  RawClient c(runner->port());
  Open(c);
  c.Send(".\r\n");
  EXPECT_EQ(c.Reply(), kOK);
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].envelope.GetSize(), stored[0].data.size());
  EXPECT_TRUE(Like(WithoutReceived(stored[0].data),
                   "Message-ID: <*@gw.test>\r\nDate: *\r\nFrom: <a@example.org>\r\nTo: undisclosed-recipients:;\r\n"));
}

TEST_F(SmtpSession, ReadTimeoutEndsTheSessionAndAbandonsTheEnvelope) {
  Start({{"ReadTimeout", "1"}});
  RawClient c(runner->port());
  c.Reply();
  c.Send("EHLO client.test\r\nMAIL FROM:<a@example.org>\r\n");
  c.Reply();
  EXPECT_EQ(c.Reply(), kOK);
  EXPECT_EQ(c.Reply(5000), "421 Read: read timeout.\r\n");
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(runner->WaitIdle());
  EXPECT_TRUE(runner->QueueFiles().empty());
  const auto log = smtptest::TakeLog();
  EXPECT_TRUE(Contains(log, ": RECEIVE: client client.test[127.0.0.1] error: 421 Read: read timeout."));
  EXPECT_EQ(smtptest::TakeStats().at(12), 1);
}

// A client that goes away in the middle of the data is noticed at once, not
// after the read time-out, and leaves nothing queued and no fields logged as
// added to a message that was never accepted.
TEST_F(SmtpSession, ClientLeavingInTheMiddleOfTheDataLeavesNothing) {
  Start();  // read time-out 120 s
  for (const std::string& cut :
       {"Subject: half"s, "Subject: head only\r\n\r\nbody line\r\n"s, kComplete + "\r\nbody without its line end"}) {
    SCOPED_TRACE(cut);
    {
      RawClient c(runner->port());
      Open(c);
      c.Send(cut);
    }
    EXPECT_TRUE(runner->WaitIdle(5000));
    EXPECT_TRUE(runner->QueueFiles().empty());
    const auto log = smtptest::TakeLog();
    EXPECT_TRUE(Contains(log, ": RECEIVE: Connection lost during DATA, message not accepted."));
    EXPECT_FALSE(Contains(log, "Fix envelope fields"));
    EXPECT_FALSE(Contains(log, ": RECEIVED, from="));
  }
}

TEST_F(SmtpSession, ExhaustedPhaseBudgetEndsTheSession) {
  Start({{"ReceivingCommandTimeout", "1"}});
  RawClient c(runner->port());
  c.Reply();
  EXPECT_EQ(c.Reply(5000), "421 Service not available, closing transmission channel\r\n");
  EXPECT_TRUE(c.Closed());
}

TEST_F(SmtpSession, StopEndsAWaitingSession) {
  Start();
  RawClient c(runner->port());
  c.Reply();
  c.Send("EHLO client.test\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n");
  for (int i = 0; i < 4; ++i) c.Reply();
  c.Send("Subject: half\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  runner->Stop();
  EXPECT_EQ(c.Reply(), "421 Service not available, closing transmission channel\r\n");
  EXPECT_TRUE(runner->QueueFiles().empty());
}

// ---------------------------------------------------------------------------
// swaks

class SwaksSession : public SmtpSession {
 protected:
  Command Swaks(const std::string& options) {
    return RunCommand("swaks --server 127.0.0.1 --port " + std::to_string(runner->port()) +
                      " --helo client.test --from alice@example.org --to bob@example.org --timeout 20 " + options);
  }
};

TEST_F(SwaksSession, PipelinedMessageFromFile) {
  Start();
  TempFolder dir;
  const std::string file = dir / "message.eml";
  std::ofstream(file, std::ios::binary) << kComplete << "\r\nfirst\r\n.dot line\r\n..two dots\r\n";
  const Command r = Swaks("--pipeline --data @" + file);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("250-PIPELINING"), std::string::npos);
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  // swaks ends the data with one more line end of its own.
  EXPECT_EQ(WithoutReceived(stored[0].data), kComplete + "\r\nfirst\r\n.dot line\r\n..two dots\r\n\r\n");
}

TEST_F(SwaksSession, HeloClient) {
  Start();
  const Command r = Swaks("--protocol SMTP --data 'Subject: helo\\n\\nbody\\n'");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(WithoutReceived(stored[0].data, false).find("Subject: helo\r\n"), std::string::npos);
}

TEST_F(SwaksSession, QuitOrDropAtEveryStageLeavesNothingQueued) {
  Start();
  for (const char* stage : {"--quit-after CONNECT", "--quit-after HELO", "--quit-after MAIL", "--quit-after RCPT",
                            "--drop-after RCPT", "--drop-after DATA"}) {
    const Command r = Swaks(stage);
    EXPECT_EQ(r.exit_code, 0) << stage << "\n" << r.output;
  }
  EXPECT_TRUE(runner->WaitIdle());
  EXPECT_TRUE(runner->QueueFiles().empty());
}

// ---------------------------------------------------------------------------
// Python smtplib

class SmtplibSession : public SmtpSession {
 protected:
  void Case(const std::string& name) {
    const Command r = RunCommand("/usr/bin/python3 " SMTP_TEST_DIR "/smtplib_cases.py " +
                                 std::to_string(runner->port()) + " " + name);
    EXPECT_EQ(r.exit_code, 0) << name << "\n" << r.output;
  }
};

TEST_F(SmtplibSession, EhloReplyParses) {
  Start();
  Case("ehlo");
}

TEST_F(SmtplibSession, DsnParametersAreStored) {
  Start();
  Case("dsn");
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  const CEnvelope& e = stored[0].envelope;
  EXPECT_EQ(e.GetRet(), '2');
  EXPECT_EQ(e.GetEnvId(), "Env-ID.42");
  EXPECT_TRUE(e.Is8BitMime());
  ASSERT_EQ(e.GetRecipients().size(), 2u);
  EXPECT_EQ(e.GetRecipients()[1].address, "carol@example.org");
  // Both NOTIFY members are kept.
  EXPECT_NE(stored[0].envelope_text.find("R<bob@example.org> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;Bob@Example.org\n"),
            std::string::npos)
      << stored[0].envelope_text;
  for (const auto& r : e.GetRecipients()) EXPECT_EQ(r.orcpt, "rfc822;Bob@Example.org");
  EXPECT_NE(stored[0].data.find("\r\n\r\ncaf\xc3\xa9 body line\r\n.leading dot\r\n"), std::string::npos);
  EXPECT_TRUE(Contains(smtptest::TakeLog(), "message-id=<smtplib-1@example.org> flags=\"ED\""));
}

TEST_F(SmtplibSession, RetHdrsAndNotifyNever) {
  Start();
  Case("ret_hdrs_notify_never");
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].envelope.GetRet(), '1');
  EXPECT_EQ(stored[0].envelope.GetRecipients()[0].notify, NotifySet{kNotifyNever});
  EXPECT_EQ(stored[0].envelope.GetRecipients()[0].orcpt, "rfc822;x@example.org");
}

TEST_F(SmtplibSession, RefusedRecipientsAndSenders) {
  Start();
  for (const char* name : {"some_refused", "all_refused", "size_refused", "bad_sender"}) Case(name);
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].envelope.GetRecipientAddresses(), std::vector<std::string>{"bob@example.org"});
  EXPECT_EQ(runner->QueueFiles().size(), 2u);
}

}  // namespace
