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
#include "gateway/analysis/dsn_message.h"
#include "gateway/mime/mail_date.h"
#include "gateway/queue/queue.h"
#include "gateway/smtp/delivery_result.h"
#include "gateway/analysis/message_copy.h"
#include "gateway/smtp/send_task.h"
#include "gateway/smtp/smtp_exceptions.h"

namespace {
constexpr size_t kBlock = 4096;
constexpr off_t kReferenceSize = 131072;
constexpr char kRelayedReply[] = "250 2.0.0 Requested mail action completed";
constexpr char kExpiredReply[] = "554 5.4.7 Delivery time expired";
constexpr char kRefusedAtRcpt[] = "refused at RCPT TO, no data sent: ";

// Appends blocks of the file to text until stop says so or the file ends;
// false on a read error.
template <typename Stop>
bool ReadBlocks(int fd, std::string& text, Stop stop) {
  char block[kBlock];
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(block, static_cast<size_t>(n));
    if (stop()) return true;
  }
}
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
  ProcessResults(&envelope, kDsnDelayed, delay_text, remote_host);
  envelope.SetDelayNoticeSent(true);
  Requeue(envelope);
}

void CSendTask::Defer(CEnvelope& envelope, const std::string& diagnostic, const std::string& delay_text,
                      const std::string& server, const std::optional<std::string>& delay_remote_host) {
  const char r = envelope.Defer(MinBackoff(), MaxBackoff(), LifetimeDays(), diagnostic);
  if (r == kRetryExpired) {
    FailEnvelope(envelope, kExpiredReply, server, server);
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

// One the queue cannot remove now it keeps, and removes later.
void CSendTask::FinishEnvelope(CEnvelope& envelope) {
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

void CSendTask::ProcessResults(CEnvelope* envelope, int kind, const std::string& reply,
                               const std::optional<std::string>& remote_host) {
  if (!envelope || envelope->GetSender().empty()) return;
  const std::string id = envelope->GetId();
  const std::string sender = envelope->GetSender();

  std::vector<dsn_recipient_t> entries;
  for (const auto& recipient : envelope->GetRecipients()) {
    if (recipient.notify.count(kNotifyNever)) continue;
    if (kind == kDsnDelivered || kind == kDsnRelayed) {
      if (!settings_.dsn_on_relaying || !recipient.notify.count(kNotifySuccess) || protocol_.OffersDSN()) continue;
    }
    dsn_recipient_t entry;
    entry.address = recipient.address;
    entry.orcpt = DecodeOrcpt(recipient.orcpt);
    entry.kind = kind;
    const std::string& text = recipient.result != 0 && !recipient.reply.empty() ? recipient.reply : reply;
    SplitDiagnostic(text, entry.status, entry.diagnostic);
    // Every recipient of a delivery report has a status: a text without a
    // reply code gets the general one of the report's kind.
    if (entry.status.empty()) entry.status = kind == kDsnFailed ? "5.0.0" : kind == kDsnDelayed ? "4.0.0" : "2.0.0";
    if (remote_host) entry.remote_host = DsnRemoteHost(*remote_host);
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return;

  CDSNMessage dsn(settings_.queue, kind, settings_.trace_info, !envelope->GetEnvId().empty());
  auto cannot_create = [&] {
    LogMessage(kLogError, kLogChannelSystem, "%s: SEND: Cannot create DSN to %s.", id.c_str(), sender.c_str());
  };
  if (!dsn.Create(settings_.dsn_template, sender)) return cannot_create();

  DsnVariables variables;
  variables["POSTMASTER"] = settings_.postmaster;
  variables["HOSTNAME"] = settings_.host_name;
  variables["QUEUEDAYS"] = std::to_string(static_cast<unsigned>(settings_.queue_lifetime));
  variables["ENVID"] = DecodeXtext(envelope->GetEnvId());

  std::string path;
  if (!settings_.queue->GetDataFilePath(*envelope, path)) return cannot_create();
  std::string message;
  std::string allowed;
  {
    std::string damage;
    const UniqueFd data = settings_.queue->OpenDataFile(*envelope, damage);
    if (!data.ok()) return cannot_create();
    variables["ARRIVAL_DATE"] = CLocalTime().FormatMailDate(ArrivalTime(*envelope, data.get()));
    bool ok = true;
    if (envelope->GetRet() != '1' && settings_.dsn_entire_message) {
      variables["INITIAL_MSG_TYPE"] = "FULL";
      struct stat info {};
      if (fstat(data.get(), &info) == 0 && info.st_size >= kReferenceSize) {
        message = "[file://" + path + "]";
        allowed = path;
      } else {
        ok = ReadBlocks(data.get(), message, [] { return false; });
      }
    } else {
      variables["INITIAL_MSG_TYPE"] = "HEADERS";
      ok = ReadBlocks(data.get(), message, [&] { return CutHeaderBlock(message); });
    }
    if (!ok) return cannot_create();
  }
  variables["MESSAGE"] = message;

  if (dsn.Send(entries, variables, allowed)) {
    PostStatEvent(StatId::kDsnGenerated, 1);
    LogMessage(kLogMessage, kLogChannelSystem, "%s: SEND: DSN with envelope %s to %s created and queued.", id.c_str(),
               dsn.GetEnvelopeId().c_str(), sender.c_str());
  } else {
    LogMessage(kLogError, kLogChannelSystem, "%s: SEND: Cannot send DSN to %s.", id.c_str(), sender.c_str());
  }
}
