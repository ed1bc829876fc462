// The daemon's answer to an analysis whose wait has lasted long enough that
// the sender is owed a word.
#include "gateway/daemon/message_outcomes.h"

#include "gateway/core/log.h"
#include "gateway/queue/queue.h"
#include "gateway/daemon/delivery_reports.h"

namespace {
bool Tell(const CSendSettings* reports, const CEnvelope& envelope, int kind, const char* reply) {
  return reports == nullptr || DeliveryReports(*reports).ReportUnchecked(envelope, kind, reply);
}
}  // namespace

void SettleAnalysisOutcome(CQueue& queue, const CSendSettings* reports, CEnvelope& envelope, AnalysisOutcome outcome) {
  const std::string id = envelope.GetId();
  if (outcome == AnalysisOutcome::kLifetimeOver) {
    if (Tell(reports, envelope, kDsnFailed, DeliveryReports::kExpiredReply)) {
      LogMessage(kLogError, kLogChannelMessage,
                 "%s: SCAN: The message could not be checked within the queue lifetime; it is dropped and its "
                 "sender told.",
                 id.c_str());
      if (!queue.Finish(envelope)) TraceMessage(kLogDetail, "%s: not removed yet\n", id.c_str());
      return;
    }
    LogMessage(kLogError, kLogChannelMessage,
               "%s: SCAN: The message outlived the queue lifetime unchecked; its report is made at a later attempt.",
               id.c_str());
  } else if (outcome == AnalysisOutcome::kDelayNoticeDue) {
    // A notice that cannot be made now is made at the next wait.
    if (Tell(reports, envelope, kDsnDelayed, kUncheckedDelayReply)) envelope.SetDelayNoticeSent(true);
  } else {
    return;
  }
  if (!queue.HandBack(envelope)) TraceMessage(kLogDetail, "SCAN: %s is left to the queue\n", id.c_str());
}
