// Applying a delivery attempt's outcome: the DELIVERED log lines, the state
// change, the next attempt from the schedule, the reports and the outgoing
// archive copy.
#include "gateway/daemon/delivery_outcomes.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "gateway/compose/message_copy.h"
#include "gateway/core/log.h"
#include "gateway/core/mail_address.h"
#include "gateway/core/strings.h"
#include "gateway/daemon/delivery_reports.h"
#include "gateway/daemon/marked_report.h"
#include "gateway/queue/queue.h"
#include "gateway/smtp/delivery_result.h"

namespace {
constexpr char kRelayedReply[] = "250 2.0.0 Requested mail action completed";

using Outcomes = std::vector<const RecipientOutcome*>;

// One DELIVERED line (and its trace) with the reply as the log carries it.
void LogRecipient(const CEnvelope& envelope, const CRecipient& recipient, const std::string& server, const char* status,
                  const std::string& reply) {
  const std::string id = envelope.GetId();
  const int size = static_cast<int>(envelope.GetSize());
  const std::string text = ReplyForLog(reply);
  LogMessage(kLogMessage, kLogChannelSession, "%s: DELIVERED, rcpt=<%s>, server=<%s>, size=%d, status=%s (%s)",
             id.c_str(), recipient.address.c_str(), server.c_str(), size, status, text.c_str());
  TraceMessage(4, "%s: DELIVERED, rcpt=<%s>, server=<%s>, size=%d, status=%s (%s)\n", id.c_str(),
               recipient.address.c_str(), server.c_str(), size, status, text.c_str());
}

void LogTemporaryFailure(const CEnvelope& envelope, const std::string& server, const std::string& reply) {
  const std::string id = envelope.GetId();
  const std::string text = ReplyForLog(reply);
  LogMessage(kLogMessage, kLogChannelSession, "SEND: %s: Attempt to send envelope to %s temporary failed (%s).",
             id.c_str(), server.c_str(), text.c_str());
  TraceMessage(4, "%s: Attempt to send envelope to %s temporary failed (%s).\n", id.c_str(), server.c_str(),
               text.c_str());
}

void WriteArchiveCopy(const CSendSettings& settings, const CEnvelope& envelope) {
  if (settings.outgoing_archive.empty()) return;
  message_copy_t copy;
  if (!settings.queue->GetDataFilePath(envelope, copy.data_file)) return;
  copy.kind = kCopyOutgoingArchive;
  copy.folder = settings.outgoing_archive;
  copy.id = envelope.GetId();
  copy.sender = envelope.GetSender();
  copy.recipients = envelope.GetRecipientAddresses();
  WriteMessageCopy(copy);
}

Outcomes OfFate(const DeliveryOutcome& outcome, RecipientFate fate) {
  Outcomes chosen;
  for (const RecipientOutcome& recipient : outcome.recipients) {
    if (recipient.fate == fate) chosen.push_back(&recipient);
  }
  return chosen;
}

std::vector<CRecipient> RecipientsOf(const Outcomes& outcomes) {
  std::vector<CRecipient> recipients;
  for (const RecipientOutcome* outcome : outcomes) recipients.push_back(outcome->recipient);
  return recipients;
}

// The reasons of recipients put off together, as the envelope's diagnostic.
std::string JoinedReasons(const Outcomes& outcomes) {
  std::vector<std::string> reasons;
  for (const RecipientOutcome* outcome : outcomes) reasons.push_back(outcome->reason);
  return JoinDistinct(reasons);
}

// One attempt's outcome applied to its envelope, group by group: the
// recipients done, those failed, then those put off.
class Settlement {
 public:
  Settlement(const CSendSettings& settings, const RetrySchedule& schedule, CEnvelope& envelope,
             const DeliveryOutcome& outcome)
      : settings_(settings), schedule_(schedule), envelope_(envelope), outcome_(outcome), reports_(settings) {}

  void Run() {
    if (!outcome_.damage.empty() && settings_.queue->SetAsideDamaged(envelope_, outcome_.damage)) return;
    Done(OfFate(outcome_, RecipientFate::kDone));
    Failed(OfFate(outcome_, RecipientFate::kFailed));
    const Outcomes put_off = OfFate(outcome_, RecipientFate::kPutOff);
    if (!put_off.empty() && PutOff(put_off)) return;
    Finish();
  }

 private:
  void Done(const Outcomes& done) {
    if (done.empty()) return;
    envelope_.GetRecipients() = RecipientsOf(done);
    for (const RecipientOutcome* o : done) LogRecipient(envelope_, o->recipient, outcome_.server, "Success", o->reason);
    WriteArchiveCopy(settings_, envelope_);
    if (!outcome_.peer_reports_success) Report(done, kDsnRelayed, kRelayedReply, std::nullopt);
  }

  void Failed(const Outcomes& failed) {
    if (failed.empty()) return;
    for (const RecipientOutcome* o : failed)
      LogRecipient(envelope_, o->recipient, outcome_.server, "Failed", o->reason);
    Report(failed, kDsnFailed, nullptr, outcome_.failure_host);
  }

  // False when the recipients outlived the queue lifetime: they failed, and
  // the envelope ends.
  bool PutOff(const Outcomes& put_off) {
    const std::string diagnostic = JoinedReasons(put_off);
    time_t first, last, next;
    std::string old;
    envelope_.GetRetryInfo(first, last, next, old);
    envelope_.SetRetryInfo(first, last, next, diagnostic);
    envelope_.GetRecipients() = RecipientsOf(put_off);
    switch (envelope_.ScheduleRetry(schedule_, put_off.front()->kind)) {
      case RetryVerdict::kExpired:
        for (const RecipientOutcome* o : put_off)
          LogRecipient(envelope_, o->recipient, outcome_.server, "Failed", DeliveryReports::kExpiredReply);
        // It enters the queue with the envelope's end (Finish).
        expiry_.emplace(*settings_.queue, HeldMark::kOwnerEnd);
        expiry_->Make(&reports_, envelope_.GetId(),
                      [&] { return Report(put_off, kDsnFailed, DeliveryReports::kExpiredReply, outcome_.server); });
        return false;
      case RetryVerdict::kDelayNotice: {
        for (const RecipientOutcome* o : put_off)
          LogRecipient(envelope_, o->recipient, outcome_.server, "Delayed", diagnostic);
        // A notice that cannot be made now is made at the next delay; one
        // whose mark cannot be stored is dropped, and made then too.
        MarkedReport notice(*settings_.queue, HeldMark::kDelayNotice);
        if (notice.Make(&reports_, envelope_.GetId(),
                        [&] { return Report(put_off, kDsnDelayed, nullptr, outcome_.notice_host); })) {
          envelope_.SetDelayNoticeSent(true);
          if (!notice.Held() || settings_.queue->RewriteEnvelope(envelope_)) {
            notice.Commit();
          } else {
            envelope_.SetDelayNoticeSent(false);
          }
        }
        break;
      }
      case RetryVerdict::kLater:
        LogTemporaryFailure(envelope_, outcome_.server, diagnostic);
        break;
    }
    Requeue();
    return true;
  }

  // The report of `kind` for the recipients, one for each text they report
  // (`reply`, else each one's own report text); true when all are queued.
  bool Report(const Outcomes& outcomes, int kind, const char* reply, const std::optional<std::string>& host) {
    bool queued = true;
    std::vector<std::string> texts;
    for (const RecipientOutcome* o : outcomes) {
      const std::string text = reply ? reply : o->report;
      if (std::find(texts.begin(), texts.end(), text) != texts.end()) continue;
      texts.push_back(text);
      Outcomes same;
      for (const RecipientOutcome* other : outcomes) {
        if ((reply ? reply : other->report) == text) same.push_back(other);
      }
      envelope_.GetRecipients() = RecipientsOf(same);
      queued = reports_.Report(envelope_, kind, text, host, outcome_.peer_reports_success) && queued;
    }
    envelope_.GetRecipients() = RecipientsOf(outcomes);
    return queued;
  }

  // One the queue cannot put back now it keeps, and puts back later.
  void Requeue() {
    if (!settings_.queue->Requeue(envelope_)) TraceMessage(5, "%s: left to the queue\n", envelope_.GetId().c_str());
  }

  // The envelope's recipients are done: its last state change (esFinished).
  // One that owes its sender a report stays, without its recipients, until
  // the report is made; one the queue cannot remove now it keeps, and
  // removes later.
  // An expiry report enters the queue once the envelope's end is stored
  // (or is the queue's to make).
  void Finish() {
    if (!envelope_.OwedReports().empty()) {
      envelope_.GetRecipients().clear();
      DeliveryReports::PutOffOwed(envelope_);
      Requeue();
    } else if (!settings_.queue->Finish(envelope_)) {
      TraceMessage(5, "%s: left to the queue\n", envelope_.GetId().c_str());
    }
    if (expiry_) expiry_->Commit();
  }

  const CSendSettings& settings_;
  const RetrySchedule& schedule_;
  CEnvelope& envelope_;
  const DeliveryOutcome& outcome_;
  DeliveryReports reports_;
  std::optional<MarkedReport> expiry_;
};
}  // namespace

void DeliveryOutcomes::Apply(const CSendSettings& settings, const RetrySchedule& schedule) {
  auto current = std::make_shared<const Current>(Current{settings, schedule});
  std::lock_guard guard(lock_);
  current_ = std::move(current);
}

std::shared_ptr<const DeliveryOutcomes::Current> DeliveryOutcomes::Now() const {
  std::lock_guard guard(lock_);
  return current_;
}

bool DeliveryOutcomes::Claim(CEnvelope& envelope) { return Now()->settings.queue->Claim(envelope, esSending); }

void DeliveryOutcomes::Settle(CEnvelope& envelope, const DeliveryOutcome& outcome) {
  const auto now = Now();
  Settlement(now->settings, now->schedule, envelope, outcome).Run();
}

void DeliveryOutcomes::GiveBack(CEnvelope& envelope) {
  const char state = envelope.GetState();
  if (state == esFinished || state == esNone || state == esToSend) return;
  // One the queue cannot put back now it keeps, and puts back later.
  if (!Now()->settings.queue->Requeue(envelope)) TraceMessage(5, "%s: left to the queue\n", envelope.GetId().c_str());
}

// An envelope that owes its sender reports makes them first; one with no
// recipient left then ends, or waits while a report cannot be made yet.
// One whose data file is damaged goes to the corrupt folder, its reports
// made from there without the message. False when nothing is left to offer.
bool DeliveryOutcomes::SettleOwed(const CSendSettings& settings, CEnvelope& envelope) {
  if (envelope.OwedReports().empty()) return true;
  CQueue& queue = *settings.queue;
  std::string damage;
  DeliveryReports(settings).SettleOwed(envelope, damage);
  if (!damage.empty() && queue.SetAsideDamaged(envelope, damage)) {
    owed_waits_.Forget(envelope.GetId());
    return false;
  }
  if (!envelope.GetRecipients().empty()) return true;
  if (envelope.OwedReports().empty()) {
    owed_waits_.Forget(envelope.GetId());
    if (!queue.Finish(envelope)) TraceMessage(kLogDetail, "%s: not removed yet\n", envelope.GetId().c_str());
    return false;
  }
  owed_waits_.PutOff(queue, envelope);
  return false;
}

bool DeliveryOutcomes::SettleBeforeOffer(CEnvelope& envelope) {
  const auto now = Now();
  if (!SettleOwed(now->settings, envelope)) return false;
  CQueue& queue = *now->settings.queue;
  const std::string id = envelope.GetId();
  if (envelope.GetRecipients().empty()) {
    TraceMessage(kLogDetail, "Recipients list is empty and now remove envelope from queue = %s\n", id.c_str());
    // Dropped mail is an error, not a trace detail.
    LogMessage(kLogError, kLogChannelSession, "%s: SEND: Envelope without recipients, dropped.", id.c_str());
  } else if (const std::string& address = envelope.GetRecipients().front().address; !SplitMailAddress(address)) {
    TraceMessage(kLogDetail, "No @ in address remove envelope in queue = %s\n", id.c_str());
    LogMessage(kLogError, kLogChannelSession, "%s: SEND: Recipient <%s> has no domain, envelope dropped.", id.c_str(),
               ReplaceLineBreaks(address).c_str());
  } else {
    return true;
  }
  // One that cannot be removed now stays "to send": the next pass drops it.
  if (!queue.Finish(envelope)) TraceMessage(kLogDetail, "%s: not removed yet\n", id.c_str());
  return false;
}

void InstallSetAsideReporter(CQueue& queue, const CSendSettings& settings) {
  // A copy of its own, which a reload replaces whole rather than changes
  // under a report being made.
  auto copy = std::make_shared<const CSendSettings>(settings);
  queue.SetSetAsideReporter([copy](const CEnvelope& envelope, const std::string& why) {
    return DeliveryReports(*copy).ReportSetAside(envelope, why);
  });
}
