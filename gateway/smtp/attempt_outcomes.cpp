// The outcomes of a delivery attempt's ends, recipient by recipient.
#include "gateway/smtp/attempt_outcomes.h"

#include <vector>

#include "gateway/smtp/delivery_result.h"

namespace {
constexpr char kRefusedAtRcpt[] = "refused at RCPT TO, no data sent: ";

// Results the client gives a recipient at RCPT TO.
constexpr int32_t kRcptDeferred = 1;
constexpr int32_t kRcptRefused = 2;

DeliveryOutcome Every(const CEnvelope& envelope, RecipientFate fate, const std::string& reason,
                      const std::string& report, const std::string& server) {
  DeliveryOutcome outcome;
  outcome.server = server;
  for (const CRecipient& recipient : envelope.GetRecipients())
    outcome.recipients.push_back({recipient, fate, RetryKind::kDelivery, reason, report});
  return outcome;
}

// A recipient's own reply to RCPT TO, else the reply of the whole attempt.
const std::string& OwnReply(const CRecipient& recipient, const std::string& reply) {
  return recipient.result != 0 && !recipient.reply.empty() ? recipient.reply : reply;
}

}  // namespace

DeliveryOutcome FailedOutcome(const CEnvelope& envelope, const std::string& reply, const std::string& server,
                              const std::optional<std::string>& remote_host) {
  DeliveryOutcome outcome = Every(envelope, RecipientFate::kFailed, reply, reply, server);
  outcome.failure_host = remote_host ? remote_host : std::optional<std::string>(server);
  return outcome;
}

DeliveryOutcome PutOffOutcome(const CEnvelope& envelope, const std::string& diagnostic, const std::string& notice_text,
                              const std::string& server, const std::optional<std::string>& notice_host) {
  DeliveryOutcome outcome = Every(envelope, RecipientFate::kPutOff, diagnostic, notice_text, server);
  outcome.notice_host = notice_host;
  return outcome;
}

DeliveryOutcome DoneOutcome(const CEnvelope& envelope, const std::string& reply, const std::string& server,
                            bool peer_reports_success) {
  DeliveryOutcome outcome = Every(envelope, RecipientFate::kDone, reply, reply, server);
  outcome.peer_reports_success = peer_reports_success;
  return outcome;
}

DeliveryOutcome PartlyOutcome(const CEnvelope& envelope, const std::string& failure, const std::string& last_reply,
                              const std::string& server, const std::optional<std::string>& peer_host,
                              bool peer_reports_success) {
  std::vector<std::string> deferred;
  bool accepted = false;
  for (const CRecipient& recipient : envelope.GetRecipients()) {
    if (recipient.result == 0) accepted = true;
    if (recipient.result == kRcptDeferred) deferred.push_back(OwnReply(recipient, failure));
  }
  // When nothing was accepted no message text was sent, and the last reply
  // is not the peer's word on the message: the failure text stands instead.
  const std::string& final_reply = accepted ? last_reply : failure;
  // A delay notice names the replies of all those put off together.
  const std::string notice = JoinDistinct(deferred);
  DeliveryOutcome outcome;
  outcome.server = server;
  outcome.failure_host = peer_host;
  outcome.notice_host = peer_host;
  outcome.peer_reports_success = peer_reports_success;
  for (const CRecipient& recipient : envelope.GetRecipients()) {
    if (recipient.result == 0) {
      outcome.recipients.push_back({recipient, RecipientFate::kDone, RetryKind::kDelivery, final_reply, final_reply});
    } else if (recipient.result == kRcptDeferred) {
      outcome.recipients.push_back(
          {recipient, RecipientFate::kPutOff, RetryKind::kDelivery, OwnReply(recipient, failure), notice});
    } else if (recipient.result == kRcptRefused) {
      // Logged with the next hop's own reply to it, and as refused before
      // any data was sent to it.
      outcome.recipients.push_back({recipient, RecipientFate::kFailed, RetryKind::kDelivery,
                                    kRefusedAtRcpt + OwnReply(recipient, final_reply), failure});
    }
  }
  return outcome;
}
