// Delivery results: reply status codes, back-off, delay notices and expiry,
// the recipients each report names, and reports owed until stored.
#include "gateway/smtp/delivery_result.h"

#include <gtest/gtest.h>

#include "gateway/queue/dsn_recipient.h"

namespace {

TEST(SplitDiagnosticTest, StatusCodes) {
  struct Case {
    const char* reply;
    const char* status;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"550 5.1.1 User unknown", "5.1.1", "550 User unknown"},
      {"550 5.7.26 Unauthenticated email", "5.7.26", "550 Unauthenticated email"},
      {"452 4.2.2", "4.2.2", "452"},
      {"451 greylisted, try later", "4.0.0", "451 greylisted, try later"},
      {"250", "2.0.0", "250"},
      {"550 5.1 short", "5.0.0", "550 5.1 short"},
      {"354 go ahead", "", "354 go ahead"},
      {"Destination host is unreachable", "", "Destination host is unreachable"},
      {"55", "", "55"},
      {"550-first\r\n550-second\r\n550 last", "5.0.0", "550 first second last"},
      {"451 a\rb\nc", "4.0.0", "451 a b c"},
      // The code and status of a multi-line reply are its last line's, as a
      // client acts on it; each line's text follows without its own.
      {"550-5.7.1 rejected\r\n550 5.7.1 see the policy\r\n", "5.7.1", "550 rejected see the policy"},
      {"250-2.1.5 first\r\n550 5.1.1 last", "5.1.1", "550 first last"},
      {"550-5.1.1 User unknown\r\n550 see the policy", "5.0.0", "550 User unknown see the policy"},
      {"550-5.7.1\r\n550-\r\n550 5.7.1 end", "5.7.1", "550 end"},
      // A delivery report is 7-bit: other bytes of a reply do not reach it.
      {"550 5.1.1 caf\xe9\x01", "5.1.1", "550 caf? "},
      // The reply code decides the class: a refusal for good that names a
      // temporary status is a permanent one, and the other way round.
      {"550 4.2.2 Mailbox full", "5.2.2", "550 Mailbox full"},
      {"451 5.7.1 try later", "4.7.1", "451 try later"},
      {"250-4.1.1 odd\r\n250 4.1.1 fine", "2.1.1", "250 odd fine"},
  };
  for (const auto& c : cases) {
    std::string status, diagnostic;
    SplitDiagnostic(c.reply, status, diagnostic);
    EXPECT_EQ(status, c.status) << c.reply;
    EXPECT_EQ(diagnostic, c.diagnostic) << c.reply;
  }
  // A report's status agrees with its action: never a failure with 2.x.x,
  // and a failure with 4.x.x only where the message expired after temporary
  // replies (the last one's status says why).
  const struct {
    int kind;
    const char* status;
    bool expired;
    const char* shown;
  } statuses[] = {
      {kDsnFailed, "2.1.5", false, "5.0.0"},  {kDsnFailed, "", false, "5.0.0"},
      {kDsnFailed, "4.4.7", true, "4.4.7"},   {kDsnFailed, "4.2.2", false, "5.2.2"},
      {kDsnFailed, "5.1.1", false, "5.1.1"},  {kDsnFailed, "5.4.7", true, "5.4.7"},
      {kDsnDelayed, "5.1.1", false, "4.0.0"}, {kDsnDelayed, "4.2.2", false, "4.2.2"},
      {kDsnRelayed, "", false, "2.0.0"},      {kDsnDelivered, "2.1.5", false, "2.1.5"},
  };
  for (const auto& c : statuses)
    EXPECT_EQ(StatusOfReport(c.kind, c.status, c.expired), c.shown) << c.kind << " " << c.status << " " << c.expired;
  // The log's form of a reply: one line, printable, cut.
  EXPECT_EQ(ReplyForLog("250-first\r\n250 last\r\n"), "250-first 250 last");
  EXPECT_EQ(ReplyForLog("550 a\x01"
                        "b\xff"),
            "550 a b?");
  EXPECT_EQ(ReplyForLog("451 " + std::string(400, 'x')), "451 " + std::string(296, 'x') + "...");
  // DSN values: decoded whole, or (a value no reception takes today) shown
  // whole as it came; never a line break, and never two values alike.
  const std::pair<const char*, const char*> xtexts[] = {
      {"a+2Bb@x.test", "a+b@x.test"},
      {"amb+2B0D+40example.org", "amb+0D@example.org"},
      {"amb+0D+40example.org", "amb+0D+40example.org"},
      {"a+0D+0AX-Header: y+2", "a+0D+0AX-Header: y+2"},
      {"a+20b", "a b"},
  };
  for (const auto& [xtext, shown] : xtexts) EXPECT_EQ(DecodeXtext(xtext), shown) << xtext;
  EXPECT_EQ(DecodeOrcpt("rfc822;amb+2B0D+40example.org"), "rfc822;amb+0D@example.org");
  EXPECT_EQ(DecodeOrcpt("x+2B;a+2Bb"), "x+2B;a+b");
  EXPECT_EQ(DsnRemoteHost("192.0.2.1:25"), "192.0.2.1");
  EXPECT_EQ(DsnRemoteHost("mx.test"), "mx.test");
  std::string headers = "A: 1\r\nB: 2\r\n\r\nbody\r\n\r\n";
  EXPECT_TRUE(CutHeaderBlock(headers));
  EXPECT_EQ(headers, "A: 1\r\nB: 2\r");
}

}  // namespace
