// What becomes of an envelope after a delivery attempt (the outcome methods
// of CSendTask): the DELIVERED log lines, final failure, delay notice and
// retry, partly delivered envelopes, the outgoing archive copy and the
// delivery status notifications.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/core/strings.h"
#include "common/unique_fd.h"
#include "gateway/compose/dsn_message.h"
#include "gateway/smtp/delivery_reports.h"
#include "gateway/mime/mail_date.h"
#include "gateway/queue/queue.h"
#include "gateway/smtp/delivery_result.h"
#include "gateway/compose/message_copy.h"
#include "gateway/smtp/send_task.h"
#include "gateway/smtp/smtp_exceptions.h"

namespace {
constexpr char kRelayedReply[] = "250 2.0.0 Requested mail action completed";
constexpr char kRefusedAtRcpt[] = "refused at RCPT TO, no data sent: ";
}  // namespace

// ------------------------------------------------------------ log lines

namespace {
// One DELIVERED line (and its trace) with the reply as the log carries it.
void LogRecipient(const std::string& id, const CRecipient& recipient, const std::string& server, int size,
                  const char* status, const std::string& reply) {
  const std::string text = ReplyForLog(reply);
  LogMessage(kLogMessage, kLogChannelSession, "%s: DELIVERED, rcpt=<%s>, server=<%s>, size=%d, status=%s (%s)",
             id.c_str(), recipient.address.c_str(), server.c_str(), size, status, text.c_str());
  TraceMessage(4, "%s: DELIVERED, rcpt=<%s>, server=<%s>, size=%d, status=%s (%s)\n", id.c_str(),
               recipient.address.c_str(), server.c_str(), size, status, text.c_str());
}

// A recipient's own reply to RCPT TO, else the reply of the whole attempt.
const std::string& OwnReply(const CRecipient& recipient, const std::string& reply) {
  return recipient.result != 0 && !recipient.reply.empty() ? recipient.reply : reply;
}

// The replies of recipients refused for now, each once, as one diagnostic.
std::string OwnReplies(const std::vector<CRecipient>& recipients, const std::string& reply) {
  std::vector<std::string> seen;
  std::string joined;
  for (const CRecipient& recipient : recipients) {
    const std::string& own = OwnReply(recipient, reply);
    if (std::find(seen.begin(), seen.end(), own) != seen.end()) continue;
    seen.push_back(own);
    joined += (joined.empty() ? "" : "; ") + own;
  }
  return joined;
}
}  // namespace

void CSendTask::LogDelivered(const CEnvelope& envelope, const char* status, const std::string& reply,
                             const std::string& server) {
  for (const auto& recipient : envelope.GetRecipients()) {
    LogRecipient(envelope.GetId(), recipient, server, static_cast<int>(envelope.GetSize()), status, reply);
  }
}

void CSendTask::LogTemporaryFailure(const CEnvelope& envelope, const std::string& server, const std::string& reply) {
  const std::string id = envelope.GetId();
  const std::string text = ReplyForLog(reply);
  LogMessage(kLogMessage, kLogChannelSession, "SEND: %s: Attempt to send envelope to %s temporary failed (%s).",
             id.c_str(), server.c_str(), text.c_str());
  TraceMessage(4, "%s: Attempt to send envelope to %s temporary failed (%s).\n", id.c_str(), server.c_str(),
               text.c_str());
}

// ------------------------------------------------------------ outcomes

void CSendTask::FailEnvelope(CEnvelope& envelope, const std::string& reply, const std::string& server,
                             const std::optional<std::string>& remote_host) {
  LogDelivered(envelope, "Failed", reply, server);
  ProcessResults(&envelope, kDsnFailed, reply, remote_host ? remote_host : std::optional<std::string>(server));
  FinishEnvelope(envelope);
}

void CSendTask::DelayEnvelope(CEnvelope& envelope, const std::string& diagnostic, const std::string& delay_text,
                              const std::string& server, const std::optional<std::string>& remote_host) {
  LogDelivered(envelope, "Delayed", diagnostic, server);
  // A notice that cannot be made now is made at the next delay.
  if (ProcessResults(&envelope, kDsnDelayed, delay_text, remote_host)) envelope.SetDelayNoticeSent(true);
  Requeue(envelope);
}

void CSendTask::Defer(CEnvelope& envelope, const std::string& diagnostic, const std::string& delay_text,
                      const std::string& server, const std::optional<std::string>& delay_remote_host) {
  const char r = envelope.Defer(MinBackoff(), MaxBackoff(), LifetimeDays(), diagnostic);
  if (r == kRetryExpired) {
    FailEnvelope(envelope, DeliveryReports::kExpiredReply, server, server);
  } else if (r == kRetryDelayNotice) {
    DelayEnvelope(envelope, diagnostic, delay_text, server, delay_remote_host);
  } else {
    LogTemporaryFailure(envelope, server, diagnostic);
    Requeue(envelope);
  }
}

void CSendTask::WriteArchiveCopy(const CEnvelope& envelope) {
  if (settings_.outgoing_archive.empty()) return;
  message_copy_t copy;
  if (!settings_.queue->GetDataFilePath(envelope, copy.data_file)) return;
  copy.kind = kCopyOutgoingArchive;
  copy.folder = settings_.outgoing_archive;
  copy.id = envelope.GetId();
  copy.sender = envelope.GetSender();
  copy.recipients = envelope.GetRecipientAddresses();
  WriteMessageCopy(copy);
}

void CSendTask::Delivered(CEnvelope& envelope) {
  std::string reply = protocol_.LastReply();
  TrimString(reply);
  LogDelivered(envelope, "Success", reply, host_);
  PostStatEvent(StatId::kSentMessages, 1);
  PostStatEvent(StatId::kSentBytes, static_cast<int>(envelope.GetSize()));
  PostStatEvent(StatId::kSentRecipients, static_cast<int>(envelope.GetRecipients().size()));
  TraceMessage(5, "Successed to send envelope=%s\n", envelope.GetId().c_str());
  WriteArchiveCopy(envelope);
  if (!protocol_.OffersDSN()) ProcessResults(&envelope, kDsnRelayed, kRelayedReply, std::nullopt);
  FinishEnvelope(envelope);
}

// One the queue cannot remove now it keeps, and removes later. One that
// owes its sender a report stays, without its recipients, until the report
// is made.
void CSendTask::FinishEnvelope(CEnvelope& envelope) {
  if (!envelope.OwedReports().empty()) {
    envelope.GetRecipients().clear();
    DeliveryReports::PutOffOwed(envelope);
    Requeue(envelope);
    return;
  }
  if (!settings_.queue->Finish(envelope)) TraceMessage(5, "%s: left to the queue\n", envelope.GetId().c_str());
}

void CSendTask::PartlyDelivered(CEnvelope& envelope, const ESMTPMixed& failure) {
  PostStatEvent(StatId::kSendingsFailed, 1);

  std::vector<CRecipient> accepted, deferred, refused;
  for (const auto& recipient : envelope.GetRecipients()) {
    if (recipient.result == 0)
      accepted.push_back(recipient);
    else if (recipient.result == 1)
      deferred.push_back(recipient);
    else if (recipient.result == 2)
      refused.push_back(recipient);
  }
  // The next hop turned recipients away at RCPT TO: the message text went
  // to those it took, and nothing at all to the others.
  const int turned_away = static_cast<int>(deferred.size() + refused.size());
  if (accepted.empty()) {
    LogMessage(kLogNotice, kLogChannelSession, "%s: SEND: %s refused every recipient at RCPT TO; no data was sent.",
               envelope.GetId().c_str(), host_.c_str());
  } else {
    LogMessage(kLogNotice, kLogChannelSession,
               "%s: SEND: %s refused %d of %d recipients at RCPT TO; the data was sent to the %d it accepted only.",
               envelope.GetId().c_str(), host_.c_str(), turned_away, static_cast<int>(envelope.GetRecipients().size()),
               static_cast<int>(accepted.size()));
  }
  // When nothing was accepted no message text was sent, and the last reply
  // is not the peer's word on the message: the failure text stands instead.
  const std::string final_reply = accepted.empty() ? failure.Text() : protocol_.LastReply();
  auto& recipients = envelope.GetRecipients();

  if (!accepted.empty()) {
    recipients = accepted;
    PostStatEvent(StatId::kSentMessages, 1);
    PostStatEvent(StatId::kSentBytes, static_cast<int>(envelope.GetSize()));
    PostStatEvent(StatId::kSentRecipients, static_cast<int>(accepted.size()));
    WriteArchiveCopy(envelope);
    LogDelivered(envelope, "Success", final_reply, host_);
    if (!protocol_.OffersDSN()) ProcessResults(&envelope, kDsnRelayed, kRelayedReply, std::nullopt);
  }
  if (!refused.empty()) {
    recipients = refused;
    // Each refused recipient is logged with the next hop's own reply to it,
    // and as refused before any data was sent to it.
    for (const auto& recipient : refused) {
      LogRecipient(envelope.GetId(), recipient, host_, static_cast<int>(envelope.GetSize()), "Failed",
                   kRefusedAtRcpt + OwnReply(recipient, final_reply));
    }
    ProcessResults(&envelope, kDsnFailed, failure.Text(), PeerHost());
  }
  if (!deferred.empty()) {
    recipients = deferred;
    const std::string replies = OwnReplies(deferred, failure.Text());
    Defer(envelope, replies, replies, host_, PeerHost());
    return;
  }
  recipients.clear();
  FailEnvelope(envelope, failure.Text(), host_);
}

// ------------------------------------------------------------ DSNs

bool CSendTask::ProcessResults(CEnvelope* envelope, int kind, const std::string& reply,
                               const std::optional<std::string>& remote_host) {
  if (!envelope) return true;
  return DeliveryReports(settings_).Report(*envelope, kind, reply, remote_host, protocol_.OffersDSN());
}
