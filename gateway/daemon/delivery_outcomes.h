#pragma once
// The owner of what happens to an envelope after a delivery attempt: it takes
// the workers' outcomes (delivery_outcome.h), logs them, changes the
// envelope's state through the queue's named steps, takes every wait from the
// retry schedule and makes every report the send stage owes (delivery
// reports, delay notices, reports owed from an earlier attempt).
//
// Durability: a report is stored before the step that lets its envelope go; a
// final report that cannot be stored stays owed in the envelope, which waits
// for it (OwedReports), so no report is lost to a shortage or a kill.
#include <memory>
#include <mutex>
#include <string>

#include "gateway/core/retry_schedule.h"
#include "gateway/daemon/owed_report_waits.h"
#include "gateway/queue/envelope.h"
#include "gateway/smtp/delivery_outcome.h"
#include "gateway/smtp/send_settings.h"

class DeliveryOutcomes : public DeliveryOutcomeSink {
 public:
  DeliveryOutcomes(const CSendSettings& settings, const RetrySchedule& schedule) { Apply(settings, schedule); }

  // A reload: what is settled from now on follows these; an outcome being
  // settled keeps the ones it began with.
  void Apply(const CSendSettings& settings, const RetrySchedule& schedule);

  bool Claim(CEnvelope& envelope) override;
  void Settle(CEnvelope& envelope, const DeliveryOutcome& outcome) override;
  void GiveBack(CEnvelope& envelope) override;

  // Send manager's thread, before an envelope is offered: the reports it owes
  // are made (one whose data file is damaged is set aside); one left with no
  // recipient then ends, or waits while a report cannot be made yet; one
  // without recipients, or whose first recipient has no domain, is dropped.
  // False when nothing is left to offer.
  bool SettleBeforeOffer(CEnvelope& envelope);
  // Send manager's thread: the envelope's owed-report wait, kept in memory
  // while its file could not take it, has not ended.
  bool OwedWaiting(const std::string& id) const { return owed_waits_.Waiting(id); }
  void DropStaleWaits() { owed_waits_.DropStale(); }

 private:
  struct Current {
    CSendSettings settings;
    RetrySchedule schedule;
  };
  std::shared_ptr<const Current> Now() const;
  bool SettleOwed(const CSendSettings& settings, CEnvelope& envelope);

  mutable std::mutex lock_;
  std::shared_ptr<const Current> current_;
  OwedReportWaits owed_waits_;  // the Send manager's thread only
};

// Hands the queue what makes the report of a message set aside (a DSN of
// failure, from these settings): every stage sets messages aside, also while
// sending is off.
void InstallSetAsideReporter(CQueue& queue, const CSendSettings& settings);
