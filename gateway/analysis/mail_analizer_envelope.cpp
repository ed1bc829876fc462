// One envelope through the analyzer, start to end: what the anti-virus
// worker calls, and the outcome it returns for the daemon to apply. An
// analysis that fails leaves the envelope as it came, with every recipient,
// to be tried again; after kMaximalAnalysisFailures the message is kept in
// quarantine instead.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "gateway/queue/envelope.h"
#include "gateway/analysis/mail_analizer.h"
#include "gateway/queue/queue.h"

namespace {
// No wait is longer: a next attempt further off says the clock was set back
// while the daemon was stopped (the waits run on NowSteadyTime, which does
// not go back while it runs).
// The analysis's waits do not depend on the configured back-off.
const time_t kLongestWaitSeconds = std::max(RetrySchedule().LongestWait(RetryKind::kAnalysisFailed),
                                            RetrySchedule().LongestWait(RetryKind::kAnalysisPutOff));
}  // namespace

bool CMailAnalizer::IsAnalysisDue(const CEnvelope& envelope) {
  if (!envelope.AnalysisWaits()) return true;
  time_t first, last, next;
  std::string diagnostic;
  envelope.GetRetryInfo(first, last, next, diagnostic);
  const time_t now = NowSteadyTime();
  return next <= now || next > now + kLongestWaitSeconds;
}

AnalysisResult CMailAnalizer::ProcessEnvelope(CEnvelope& envelope) {
  const std::string id = envelope.GetId();
  local_failure_ = {};
  damaged_data_.clear();
  data_path_.clear();
  AnalysisResult result;
  if (!IsAnalysisDue(envelope)) {
    result.outcome = AnalysisOutcome::kNotDue;
    return result;
  }
  try {
    if (!queue_->GetDataFilePath(envelope, data_path_)) throw std::runtime_error("no data file path");
    Reset();
    bool any_checked = false;
    std::vector<std::string> checked;
    GroupRecipients(envelope.GetSender(), envelope.GetRecipientAddresses(), checked, any_checked, id);
    pending_ = std::make_unique<PendingEnvelopes>(queue_);
    if (!any_checked) WriteStatistics(envelope, false, CS_CLEAN, std::string());
    if ((!any_checked || ProcessGroups(data_path_, checked, envelope)) &&
        StoreNotifications(envelope, result.mark_notifications)) {
      // Copies and notifications enter the queue with the envelope's next
      // state, which the daemon makes.
      result.outcome = AnalysisOutcome::kDone;
      result.served = std::move(checked);
      result.pending = std::move(pending_);
      return result;
    }
  } catch (...) {
    LogMessage(kLogError, kLogChannelMessage, "%s", "SCAN: Unknown error while antiviral testing.");
  }
  try {
    return Failed(envelope);
  } catch (...) {
    // Even the failure exit could not be made: the envelope waits as after
    // a failure that counts.
    pending_.reset();
    result.outcome = AnalysisOutcome::kRetryLater;
    result.failures = envelope.AnalysisFailures() + 1;
    return result;
  }
}

AnalysisResult CMailAnalizer::CommitFailed(CEnvelope& envelope, const LocalFailure& failure) {
  if (!local_failure_.failed()) local_failure_ = failure;
  return Failed(envelope);
}

// The notifications are stored held first, then the daemon marks the
// envelope, then they are committed (PendingEnvelopes): a crash before the
// mark counts drops them and the analysis made again makes them again; one
// after it leaves them to the queue's recovery, which commits them, and the
// analysis made again makes none.
bool CMailAnalizer::StoreNotifications(const CEnvelope& envelope, bool& mark) {
  mark = false;
  if (!pending_ || !pending_->HoldsNotifications() || envelope.NotificationsQueued()) return true;
  if (!pending_->StoreNotifications(envelope.GetId())) {
    NoteLocalFailure("store", "the notifications of the message", std::string(), pending_->Error());
    LogMessage(kLogError, kLogChannelMessage, "%s: SCAN: Cannot store the notifications of the message.",
               envelope.GetId().c_str());
    return false;
  }
  mark = true;
  return true;
}

// A local shortage (no room, no descriptor, no memory) is no fault of the
// message: it is put off for a short while and counts no failure, so that a
// shortage never ends in the quarantine. Any other failure counts.
AnalysisResult CMailAnalizer::Failed(CEnvelope& envelope) {
  // Nothing made by the failed analysis is queued.
  if (pending_) pending_->Discard();
  pending_.reset();
  const std::string id = envelope.GetId();
  AnalysisResult result;
  // A damaged message is not checked again and again: it goes to corrupt/
  // as at its split or delivery (and waits like any failure where it cannot).
  if (!damaged_data_.empty()) {
    result.outcome = AnalysisOutcome::kSetAside;
    result.reason = damaged_data_;
    return result;
  }
  if (local_failure_.IsShortage()) {
    result.outcome = AnalysisOutcome::kPutOff;
    result.reason = local_failure_.Text();
    return result;
  }
  const int count = envelope.AnalysisFailures() + 1;
  if (count >= kMaximalAnalysisFailures && Quarantine(envelope, result)) return result;
  if (local_failure_.failed()) {
    LogMessage(kLogError, kLogChannelMessage,
               "%s: SCAN: Analysis failed (attempt %d): %s; the message is kept for another attempt.", id.c_str(),
               count, local_failure_.Text().c_str());
  } else {
    LogMessage(kLogError, kLogChannelMessage,
               "%s: SCAN: Analysis failed (attempt %d); the message is kept for another attempt.", id.c_str(), count);
  }
  result.outcome = AnalysisOutcome::kRetryLater;
  result.failures = count;
  return result;
}

// Every checking group's recipients lose the message to a quarantine copy
// and the group's administrator hears of it. Without a quarantine folder, or
// when a copy or a notice cannot be written, nothing changes: the message is
// not lost, and no notice is.
bool CMailAnalizer::Quarantine(CEnvelope& envelope, AnalysisResult& result) {
  const std::string& data_path = data_path_;
  const std::string id = envelope.GetId();
  std::vector<std::string> checked;
  bool any_checked = false;
  GroupRecipients(envelope.GetSender(), envelope.GetRecipientAddresses(), checked, any_checked, id);
  copy_paths_.clear();
  // The envelope's mark is about the notifications of an analysis; the
  // notice of a quarantine has never been sent.
  notifications_queued_before_ = false;
  std::vector<SavedCopy> saved(groups_.size());
  for (size_t i = 0; i < groups_.size(); ++i) {
    const CPolicyGroup& group = groups_[i];
    if (!group.HasRecipients() || !group.Check) continue;
    saved[i] = WriteGroupCopy(group, i, true, CS_ERROR, data_path, envelope);
    if (!saved[i].written) {
      RemoveCopies();
      return false;
    }
  }
  // The notices are held until every one is made; what made the analysis
  // fail stays the failure it reports.
  const LocalFailure analysis_failure = std::exchange(local_failure_, {});
  pending_ = std::make_unique<PendingEnvelopes>(queue_);
  for (size_t i = 0; i < groups_.size(); ++i) {
    const CPolicyGroup& group = groups_[i];
    if (!group.HasRecipients() || !group.Check) continue;
    vorn::lang_context context("ZUM_LANGUAGE", "5.0");
    vorn::lang_context action("Q_ACTION", "QUARANTINE");
    action.var("QUARANTINE_ID") = saved[i].file_name;
    action.var("COPY_FILE") = saved[i].path;
    context.add_child(std::move(action));
    Notify(kNotifyAdmin, envelope, {group.AdminNotifyAddress}, group.MessageRecipients, context, data_path, data_path,
           group.NotifyAdminTemplate);
  }
  if (local_failure_.failed()) {
    LogMessage(kLogError, kLogChannelMessage, "%s: SCAN: The message cannot be kept in quarantine: %s.", id.c_str(),
               local_failure_.Text().c_str());
    local_failure_ = analysis_failure;
    pending_->Discard();
    pending_.reset();
    RemoveCopies();
    return false;
  }
  local_failure_ = analysis_failure;
  result.outcome = AnalysisOutcome::kQuarantined;
  result.served = std::move(checked);
  result.pending = std::move(pending_);
  return true;
}
