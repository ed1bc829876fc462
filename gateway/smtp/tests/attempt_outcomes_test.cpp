// The outcomes the delivery worker returns for each way an attempt ends:
// every recipient's fate, the texts its log line and report give, and the
// next hops the reports name.
#include "gateway/smtp/attempt_outcomes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Expected {
  std::string address;
  RecipientFate fate;
  std::string reason;
  std::string report;
};

void ExpectRecipients(const DeliveryOutcome& outcome, const std::vector<Expected>& expected) {
  ASSERT_EQ(outcome.recipients.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].address);
    const RecipientOutcome& got = outcome.recipients[i];
    EXPECT_EQ(got.recipient.address, expected[i].address);
    EXPECT_EQ(got.fate, expected[i].fate);
    EXPECT_EQ(got.kind, RetryKind::kDelivery);
    EXPECT_EQ(got.reason, expected[i].reason);
    EXPECT_EQ(got.report, expected[i].report);
  }
}

CEnvelope TwoRecipients() {
  CEnvelope envelope;
  envelope.AddRecipient("a@y.test", {}, "");
  envelope.AddRecipient("b@y.test", {}, "");
  return envelope;
}

TEST(AttemptOutcomesTest, WholeEnvelopeEnds) {
  const CEnvelope envelope = TwoRecipients();
  const std::optional<std::string> none;

  DeliveryOutcome failed = FailedOutcome(envelope, "550 5.1.1 no", "mx.y.test", none);
  ExpectRecipients(failed, {{"a@y.test", RecipientFate::kFailed, "550 5.1.1 no", "550 5.1.1 no"},
                            {"b@y.test", RecipientFate::kFailed, "550 5.1.1 no", "550 5.1.1 no"}});
  // A report names the next hop that answered, else the one tried.
  EXPECT_EQ(failed.failure_host, "mx.y.test");
  EXPECT_EQ(FailedOutcome(envelope, "550 5.1.1 no", "mx.y.test", "192.0.2.1").failure_host, "192.0.2.1");

  // The log gives what the next hop said; the delay notice what it means.
  const DeliveryOutcome put_off =
      PutOffOutcome(envelope, "Destination host is unreachable", "421 4.4.1 Service not available", "y.test", none);
  ExpectRecipients(
      put_off,
      {{"a@y.test", RecipientFate::kPutOff, "Destination host is unreachable", "421 4.4.1 Service not available"},
       {"b@y.test", RecipientFate::kPutOff, "Destination host is unreachable", "421 4.4.1 Service not available"}});
  EXPECT_EQ(put_off.server, "y.test");
  EXPECT_EQ(put_off.notice_host, none);
  EXPECT_TRUE(put_off.damage.empty());

  const DeliveryOutcome done = DoneOutcome(envelope, "250 2.0.0 ok", "192.0.2.1", true);
  ExpectRecipients(done, {{"a@y.test", RecipientFate::kDone, "250 2.0.0 ok", "250 2.0.0 ok"},
                          {"b@y.test", RecipientFate::kDone, "250 2.0.0 ok", "250 2.0.0 ok"}});
  EXPECT_TRUE(done.peer_reports_success);
}

// Recipients turned away at RCPT TO keep their own replies: those refused
// for good are logged as refused before any data, those refused for now
// share one delay text of all their replies.
TEST(AttemptOutcomesTest, PartlyDeliveredKeepsEachRecipientsReply) {
  const std::string failure = "421 4.4.0 One or more recipients are invalid";
  struct Rcpt {
    const char* address;
    int32_t result;
    const char* reply;
  };
  const std::vector<Rcpt> rcpts = {{"ok@y.test", 0, "250 2.1.5 ok"},
                                   {"unknown@y.test", 2, "550 5.1.1 User unknown"},
                                   {"grey@y.test", 1, "451 4.7.1 Greylisted"},
                                   {"full@y.test", 1, "452 4.2.2 Mailbox full"},
                                   {"silent@y.test", 1, ""}};
  CEnvelope envelope;
  for (const Rcpt& r : rcpts) {
    envelope.AddRecipient(r.address, {}, "");
    envelope.GetRecipients().back().result = r.result;
    envelope.GetRecipients().back().reply = r.reply;
  }
  const std::string notice = "451 4.7.1 Greylisted; 452 4.2.2 Mailbox full; " + failure;
  const DeliveryOutcome outcome = PartlyOutcome(envelope, failure, "250 2.0.0 queued", "192.0.2.1", "192.0.2.1", false);
  ExpectRecipients(outcome, {{"ok@y.test", RecipientFate::kDone, "250 2.0.0 queued", "250 2.0.0 queued"},
                             {"unknown@y.test", RecipientFate::kFailed,
                              "refused at RCPT TO, no data sent: 550 5.1.1 User unknown", failure},
                             {"grey@y.test", RecipientFate::kPutOff, "451 4.7.1 Greylisted", notice},
                             {"full@y.test", RecipientFate::kPutOff, "452 4.2.2 Mailbox full", notice},
                             {"silent@y.test", RecipientFate::kPutOff, failure, notice}});
  EXPECT_EQ(outcome.failure_host, "192.0.2.1");
  EXPECT_EQ(outcome.notice_host, "192.0.2.1");

  // With nobody accepted no data went: the last reply is no word on the
  // message, and the failure stands in its place.
  envelope.GetRecipients().erase(envelope.GetRecipients().begin());
  envelope.GetRecipients()[0].reply.clear();
  const DeliveryOutcome none = PartlyOutcome(envelope, failure, "250 2.0.0 queued", "192.0.2.1", std::nullopt, false);
  EXPECT_EQ(none.recipients[0].reason, "refused at RCPT TO, no data sent: " + failure);
  EXPECT_EQ(none.failure_host, std::nullopt);
}

}  // namespace
