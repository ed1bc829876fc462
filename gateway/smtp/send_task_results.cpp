// The ends of a delivery attempt (the outcome methods of CSendTask): what the
// next hop's answer made of each recipient goes to the outcome owner, which
// logs it, changes the envelope's state and makes its reports.
#include <string>

#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "gateway/smtp/attempt_outcomes.h"
#include "gateway/smtp/send_task.h"
#include "gateway/smtp/smtp_exceptions.h"

void CSendTask::Settle(CEnvelope& envelope, const DeliveryOutcome& outcome) {
  settings_.outcomes->Settle(envelope, outcome);
}

void CSendTask::FailEnvelope(CEnvelope& envelope, const std::string& reply, const std::string& server,
                             const std::optional<std::string>& remote_host) {
  Settle(envelope, FailedOutcome(envelope, reply, server, remote_host));
}

void CSendTask::Defer(CEnvelope& envelope, const std::string& diagnostic, const std::string& delay_text,
                      const std::string& server, const std::optional<std::string>& delay_remote_host) {
  Settle(envelope, PutOffOutcome(envelope, diagnostic, delay_text, server, delay_remote_host));
}

// Nothing of it reached the peer: it is set aside or, where it cannot be
// moved, waits as after a failed attempt rather than be offered again at
// once.
void CSendTask::SetAsideDamaged(CEnvelope& envelope, const std::string& why) {
  DeliveryOutcome outcome = PutOffOutcome(envelope, kLocalFailureText, kLocalFailureText, host_, std::nullopt);
  outcome.damage = why;
  Settle(envelope, outcome);
}

void CSendTask::Delivered(CEnvelope& envelope) {
  std::string reply = protocol_.LastReply();
  TrimString(reply);
  PostStatEvent(StatId::kSentMessages, 1);
  PostStatEvent(StatId::kSentBytes, static_cast<int>(envelope.GetSize()));
  PostStatEvent(StatId::kSentRecipients, static_cast<int>(envelope.GetRecipients().size()));
  TraceMessage(5, "Successed to send envelope=%s\n", envelope.GetId().c_str());
  Settle(envelope, DoneOutcome(envelope, reply, host_, protocol_.OffersDSN()));
}

void CSendTask::PartlyDelivered(CEnvelope& envelope, const ESMTPMixed& failure) {
  PostStatEvent(StatId::kSendingsFailed, 1);
  int accepted = 0;
  for (const CRecipient& recipient : envelope.GetRecipients()) accepted += recipient.result == 0 ? 1 : 0;
  const int total = static_cast<int>(envelope.GetRecipients().size());
  // The next hop turned recipients away at RCPT TO: the message text went
  // to those it took, and nothing at all to the others.
  if (accepted == 0) {
    LogMessage(kLogNotice, kLogChannelSession, "%s: SEND: %s refused every recipient at RCPT TO; no data was sent.",
               envelope.GetId().c_str(), host_.c_str());
  } else {
    LogMessage(kLogNotice, kLogChannelSession,
               "%s: SEND: %s refused %d of %d recipients at RCPT TO; the data was sent to the %d it accepted only.",
               envelope.GetId().c_str(), host_.c_str(), total - accepted, total, accepted);
    PostStatEvent(StatId::kSentMessages, 1);
    PostStatEvent(StatId::kSentBytes, static_cast<int>(envelope.GetSize()));
    PostStatEvent(StatId::kSentRecipients, accepted);
  }
  Settle(envelope,
         PartlyOutcome(envelope, failure.Text(), protocol_.LastReply(), host_, PeerHost(), protocol_.OffersDSN()));
}
