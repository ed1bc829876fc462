#pragma once
// The delivery status reports the outcome owners ask for: which recipients
// of an envelope a report names, making and queuing it, and the reports an
// envelope still owes its sender.
//
// A report of a final outcome (failed for good, relayed) that cannot be
// made or queued (no room, no descriptor, no memory) is never dropped: its
// lines stay in the envelope (CEnvelope::OwedReports), which stays in the
// queue for them, without the recipients they report, and the delivery
// outcome owner makes them again at the envelope's next pass (SettleOwed). A delay notice
// that cannot be made is made at the next delay instead. A message set
// aside whose sender and recipients are known gets a failure report from
// here too (ReportSetAside), stored before the queue lets the envelope go.
#include <optional>
#include <string>
#include <vector>

#include "gateway/core/retry_schedule.h"
#include "gateway/queue/envelope.h"
#include "gateway/smtp/send_settings.h"

class PendingEnvelopes;

class DeliveryReports {
 public:
  // An envelope left with owed reports alone is tried again this much
  // later.
  static constexpr int kOwedRetrySeconds = RetrySchedule::kOwedReportSeconds;
  // The reply of recipients whose message outlived the queue lifetime.
  static constexpr char kExpiredReply[] = "554 5.4.7 Delivery time expired";

  explicit DeliveryReports(const CSendSettings& settings) : settings_(settings) {}

  // The report of `kind` for the envelope's recipients: `reply` is the
  // attempt's text (a recipient's own reply counts first), `remote_host`
  // the next hop; `peer_reports_success`: the next hop sends success
  // reports itself. True when it is queued, or no recipient is to be told;
  // false otherwise, and then one of a final kind is owed by the envelope.
  bool Report(CEnvelope& envelope, int kind, const std::string& reply, const std::optional<std::string>& remote_host,
              bool peer_reports_success);
  // Makes the reports the envelope owes; those queued leave it. When its
  // data file is damaged, `damage` says how ("is missing", ...), for the
  // caller to set the message aside; the reports stay owed then.
  void SettleOwed(CEnvelope& envelope, std::string& damage);
  // A failure report for a message the queue set aside (`why` completes
  // "set aside by the gateway: "), without the returned message, with the
  // reports the envelope owed; true when queued or when nobody is to be
  // told.
  bool ReportSetAside(const CEnvelope& envelope, const std::string& why);

  // A report of `kind` with `reply` to the sender of a message that was
  // never checked (its analysis waits), without the returned message: what
  // could not be checked is not sent back. True when queued or when nobody
  // is to be told.
  bool ReportUnchecked(const CEnvelope& envelope, int kind, const std::string& reply);

  // Puts an envelope left with owed reports alone off for kOwedRetrySeconds.
  static void PutOffOwed(CEnvelope& envelope);

  // From now on (until called with null) the reports made are handed to
  // `held` instead of being stored (marked_report.h).
  void HoldIn(PendingEnvelopes* held) { held_ = held; }

 private:
  // Makes and queues one report; the returned message is read from the
  // data file unless `with_message` is off. `damage` (when given) is set
  // when the data file is damaged.
  bool Queue(const CEnvelope& envelope, int kind, const std::vector<dsn_recipient_t>& entries, bool with_message,
             std::string* damage);

  const CSendSettings& settings_;
  PendingEnvelopes* held_ = nullptr;  // not owned
};
