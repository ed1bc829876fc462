// Owed-report waits kept in memory while their envelope files cannot be
// written.
#include "gateway/daemon/owed_report_waits.h"

#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "gateway/queue/queue.h"
#include "gateway/daemon/delivery_reports.h"

void OwedReportWaits::PutOff(CQueue& queue, CEnvelope& envelope) {
  const std::string id = envelope.GetId();
  DeliveryReports::PutOffOwed(envelope);
  // A stored wait erases the entry kept here, including its said flag, so a later failure to write
  // is logged again.
  if (queue.RewriteEnvelope(envelope)) {
    Forget(id);
    return;
  }
  time_t first, last, next;
  std::string diagnostic;
  envelope.GetRetryInfo(first, last, next, diagnostic);
  // The first failure creates the entry; a repeated one moves only its due time and keeps said.
  Wait& wait = waits_[id];
  wait.due = next;
  if (wait.said) return;
  wait.said = true;
  LogMessage(kLogError, kLogChannelSystem,
             "%s: SEND: The wait for the DSN it owes cannot be stored; the message waits in memory.", id.c_str());
}

bool OwedReportWaits::Waiting(const std::string& id) const {
  const auto it = waits_.find(id);
  // An unknown id is not waiting, and a wait is over at the very second it falls due.
  return it != waits_.end() && NowSteadyTime() < it->second.due;
}

void OwedReportWaits::DropStale() {
  const time_t now = NowSteadyTime();
  // An entry due at 1000 stays through 4600 and goes at 4601; until then its said flag still keeps
  // a repeated failure quiet.
  std::erase_if(waits_, [now](const auto& entry) { return entry.second.due + kStaleSeconds < now; });
}
