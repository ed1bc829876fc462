// Making and queuing delivery status reports, and the reports an envelope
// owes its sender.
#include "gateway/daemon/delivery_reports.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "gateway/compose/dsn_message.h"
#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "gateway/core/stats.h"
#include "gateway/mime/mail_date.h"
#include "gateway/queue/queue.h"
#include "gateway/smtp/delivery_result.h"

namespace {
constexpr size_t kBlock = 4096;
// A data file of this many bytes or more is handed to the report by path; a smaller one is read
// into memory as a template variable.
constexpr off_t kReferenceSize = 131072;
// A message set aside failed for now, not for good: the administrator may
// put it back. Nothing more fitting than "other mail system status" says so.
constexpr char kSetAsideStatus[] = "5.3.0";

// Appends blocks of the file to text until stop says so or the file ends;
// false on a read error.
template <typename Stop>
bool ReadBlocks(int fd, std::string& text, Stop stop) {
  char block[kBlock];
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The end of the file is success even if stop never asked to end, so an empty file gives true
    // and leaves text as it was.
    if (n == 0) return true;
    text.append(block, static_cast<size_t>(n));
    // stop runs after a whole block is appended, so text can hold up to a block more than stop
    // needed.
    if (stop()) return true;
  }
}

// The lines of a report: the envelope's recipients who are to be told.
std::vector<dsn_recipient_t> Entries(const CSendSettings& settings, const CEnvelope& envelope, int kind,
                                     const std::string& reply, const std::optional<std::string>& remote_host,
                                     bool peer_reports_success) {
  std::vector<dsn_recipient_t> entries;
  for (const auto& recipient : envelope.GetRecipients()) {
    // NEVER silences a recipient for every kind of report. The success kinds must also pass the
    // test below, while failures and delays need nothing more.
    if (recipient.notify.count(kNotifyNever)) continue;
    if (kind == kDsnDelivered || kind == kDsnRelayed) {
      if (!settings.dsn_on_relaying || !recipient.notify.count(kNotifySuccess) || peer_reports_success) continue;
    }
    dsn_recipient_t entry;
    entry.address = recipient.address;
    entry.orcpt = DecodeOrcpt(recipient.orcpt);
    entry.kind = kind;
    // A recipient's own reply wins over the shared one only when its result is nonzero and the
    // reply has text.
    const std::string& text = recipient.result != 0 && !recipient.reply.empty() ? recipient.reply : reply;
    SplitDiagnostic(text, entry.status, entry.diagnostic);
    // Every recipient of a delivery report has a status that agrees with
    // its action.
    entry.status = StatusOfReport(kind, entry.status, reply == DeliveryReports::kExpiredReply);
    if (remote_host) entry.remote_host = DsnRemoteHost(*remote_host);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The kinds that Report keeps as owed when they cannot be queued. SettleOwed goes through the same
// two: a kind added here alone would stay in OwedReports and hold its envelope in the queue.
bool IsFinalKind(int kind) { return kind == kDsnFailed || kind == kDsnRelayed; }
}  // namespace

// True means nothing is left to do: the report is queued, nobody is to be told, or the sender is
// empty, as it is for a bounce, which must not be answered with another. After false, a final kind
// has its entries in OwedReports, in memory only, so the caller still has to requeue the envelope
// to store them.
bool DeliveryReports::Report(CEnvelope& envelope, int kind, const std::string& reply,
                             const std::optional<std::string>& remote_host, bool peer_reports_success) {
  if (envelope.GetSender().empty()) return true;
  std::vector<dsn_recipient_t> entries = Entries(settings_, envelope, kind, reply, remote_host, peer_reports_success);
  if (entries.empty() || Queue(envelope, kind, entries, true, nullptr)) return true;
  if (!IsFinalKind(kind)) return false;
  LogMessage(kLogError, kLogChannelSystem,
             "%s: SEND: The message keeps its DSN to %s in the queue and makes it again later.",
             envelope.GetId().c_str(), envelope.GetSender().c_str());
  auto& owed = envelope.OwedReports();
  owed.insert(owed.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  return false;
}

void DeliveryReports::SettleOwed(CEnvelope& envelope, std::string& damage) {
  damage.clear();
  auto& owed = envelope.OwedReports();
  for (const int kind : {kDsnFailed, kDsnRelayed}) {
    std::vector<dsn_recipient_t> entries;
    for (const dsn_recipient_t& entry : owed) {
      // Copied, not moved: if Queue fails, the owed entries must still be whole for the next try.
      if (entry.kind == kind) entries.push_back(entry);
    }
    // A kind that fails keeps its entries and does not stop the other kind from being tried.
    if (entries.empty() || !Queue(envelope, kind, entries, true, &damage)) continue;
    std::erase_if(owed, [kind](const dsn_recipient_t& entry) { return entry.kind == kind; });
  }
}

bool DeliveryReports::ReportSetAside(const CEnvelope& envelope, const std::string& why) {
  if (envelope.GetSender().empty()) return true;
  std::vector<dsn_recipient_t> failed = Entries(settings_, envelope, kDsnFailed, std::string(), std::nullopt, false);
  std::vector<dsn_recipient_t> relayed;
  // Whatever an earlier attempt answered, the recipients fail for the set-aside.
  for (dsn_recipient_t& entry : failed) {
    entry.status = kSetAsideStatus;
    entry.diagnostic = "set aside by the gateway: " + why;
  }
  // Owed entries join after the loop above, so that they keep the status and diagnostic of their
  // own attempt. Joined earlier, an owed failure would be reported as set aside.
  for (const dsn_recipient_t& entry : envelope.OwedReports())
    (entry.kind == kDsnRelayed ? relayed : failed).push_back(entry);
  bool queued = true;
  if (!failed.empty()) queued = Queue(envelope, kDsnFailed, failed, false, nullptr);
  // Queue stands left of the && so that the relayed report is tried even when the failure report
  // was not queued.
  if (!relayed.empty()) queued = Queue(envelope, kDsnRelayed, relayed, false, nullptr) && queued;
  return queued;
}

// Unlike Report, this leaves nothing owed in the envelope on failure: the false result is the
// caller's only sign that the report is still to be made.
bool DeliveryReports::ReportUnchecked(const CEnvelope& envelope, int kind, const std::string& reply) {
  if (envelope.GetSender().empty()) return true;
  const std::vector<dsn_recipient_t> entries = Entries(settings_, envelope, kind, reply, std::nullopt, false);
  return entries.empty() || Queue(envelope, kind, entries, false, nullptr);
}

// The wait of an owed report is the schedule's; its age ends nothing, as the
// report is what the sender is owed.
void DeliveryReports::PutOffOwed(CEnvelope& envelope) {
  // The verdict is dropped, so even an expired one does not end the envelope.
  envelope.ScheduleRetry(RetrySchedule(), RetryKind::kOwedReport);
}

bool DeliveryReports::Queue(const CEnvelope& envelope, int kind, const std::vector<dsn_recipient_t>& entries,
                            bool with_message, std::string* damage) {
  const std::string id = envelope.GetId();
  const std::string sender = envelope.GetSender();
  CDSNMessage dsn(settings_.queue, kind, settings_.trace_info, !envelope.GetEnvId().empty());
  auto cannot_create = [&] {
    LogMessage(kLogError, kLogChannelSystem, "%s: SEND: Cannot create DSN to %s.", id.c_str(), sender.c_str());
    return false;
  };
  if (!dsn.Create(settings_.dsn_template, sender)) return cannot_create();
  if (held_ != nullptr) dsn.HoldIn(held_);

  DsnVariables variables;
  variables["POSTMASTER"] = settings_.postmaster;
  variables["HOSTNAME"] = settings_.host_name;
  variables["QUEUEDAYS"] = std::to_string(static_cast<unsigned>(settings_.queue_lifetime));
  variables["ENVID"] = DecodeXtext(envelope.GetEnvId());

  std::string message_file;
  if (!with_message) {
    variables["ARRIVAL_DATE"] = CLocalTime().FormatMailDate(ArrivalTime(envelope, -1));
  } else {
    std::string path;
    if (!settings_.queue->GetDataFilePath(envelope, path)) return cannot_create();
    std::string message;
    std::string why;
    const UniqueFd data = settings_.queue->OpenDataFile(envelope, why);
    if (!data.ok()) {
      // Only a data file that does not open sets damage. DeliveryOutcomes::SettleOwed sets the
      // message aside only for a text that is not empty; after other failures the entries stay
      // owed.
      if (damage) *damage = why;
      return cannot_create();
    }
    variables["ARRIVAL_DATE"] = CLocalTime().FormatMailDate(ArrivalTime(envelope, data.get()));
    bool ok = true;
    if (envelope.GetRet() != '1' && settings_.dsn_entire_message) {
      variables["INITIAL_MSG_TYPE"] = "FULL";
      struct stat info {};
      // A file of 131072 bytes goes by path and leaves MESSAGE empty; one of 131071 is read whole,
      // as is one whose size cannot be told.
      if (fstat(data.get(), &info) == 0 && info.st_size >= kReferenceSize) {
        // The file's bytes go in beside the report's text, never by a
        // reference written into it.
        message_file = path;
      } else {
        ok = ReadBlocks(data.get(), message, [] { return false; });
      }
    } else {
      variables["INITIAL_MSG_TYPE"] = "HEADERS";
      // The test runs on all the text so far, so a header block that ends across two reads is
      // still found.
      ok = ReadBlocks(data.get(), message, [&] { return CutHeaderBlock(message); });
    }
    if (!ok) return cannot_create();
    variables["MESSAGE"] = message;
  }

  if (!dsn.Send(entries, variables, message_file)) {
    LogMessage(kLogError, kLogChannelSystem, "%s: SEND: Cannot send DSN to %s.", id.c_str(), sender.c_str());
    return false;
  }
  // Counted only once Send succeeded, so a report that takes three tries counts once.
  PostStatEvent(StatId::kDsnGenerated, 1);
  LogMessage(kLogMessage, kLogChannelSystem, "%s: SEND: DSN with envelope %s to %s created and queued.", id.c_str(),
             dsn.GetEnvelopeId().c_str(), sender.c_str());
  return true;
}
