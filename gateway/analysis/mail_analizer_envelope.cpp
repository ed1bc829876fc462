// One envelope through the analyzer, start to end: what the anti-virus
// worker calls. An analysis that fails leaves the envelope as it came, with
// every recipient, and tries again after the schedule's wait; after
// kMaximalAnalysisFailures the message is kept in quarantine instead.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "common/file_open.h"

#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "gateway/queue/envelope.h"
#include "gateway/analysis/mail_analizer.h"
#include "gateway/queue/queue.h"

namespace {
constexpr int kMaximalAnalysisFailures = RetrySchedule::kAnalysisFailuresBeforeQuarantine;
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

AnalysisOutcome CMailAnalizer::ProcessEnvelope(CEnvelope& envelope) {
  const std::string id = envelope.GetId();
  local_failure_ = {};
  damaged_data_.clear();
  if (!IsAnalysisDue(envelope)) {
    HandBack(envelope);
    return AnalysisOutcome::kNotDue;
  }
  std::string data_path;
  std::vector<std::string> checked;
  try {
    if (!queue_->GetDataFilePath(envelope, data_path)) throw std::runtime_error("no data file path");
    Reset();
    bool any_checked = false;
    GroupRecipients(envelope.GetSender(), envelope.GetRecipientAddresses(), checked, any_checked, id);
    pending_ = std::make_unique<PendingEnvelopes>(queue_);
    if (!any_checked) WriteStatistics(envelope, false, CS_CLEAN, std::string());
    if ((!any_checked || ProcessGroups(data_path, checked, envelope)) && MarkNotificationsQueued(envelope)) {
      // Copies and notifications enter the queue now, with the envelope's
      // next state; the recipients of a copy that could not be stored stay
      // and are analysed again.
      std::vector<std::string> unserved;
      bool notification_lost = false;
      const bool committed = pending_->Commit(unserved, notification_lost);
      if (!committed) NoteLocalFailure("store", "a processed copy or a notification", std::string(), pending_->Error());
      pending_.reset();
      // The mark says every notification of the message is queued; one that
      // could not be stored must be made again by the next analysis, even
      // if the others go twice. The retry below writes the envelope as it
      // stands in memory.
      if (notification_lost) envelope.SetNotificationsQueued(false);
      std::erase_if(checked, [&](const std::string& address) {
        return std::find(unserved.begin(), unserved.end(), address) != unserved.end();
      });
      envelope.RemoveRecipients(checked);
      if (committed) {
        envelope.EndAnalysisWait();
        // One the queue cannot move on now it keeps, and moves on later.
        if (!queue_->Checked(envelope)) TraceMessage(5, "SCAN: %s is left to the queue\n", id.c_str());
        return AnalysisOutcome::kDone;
      }
    }
  } catch (...) {
    LogMessage(kLogError, kLogChannelMessage, "%s", "SCAN: Unknown error while antiviral testing.");
  }
  try {
    return Failed(envelope, data_path);
  } catch (...) {
    // Even the retry could not be arranged: the envelope stays in esChecking with
    // every recipient, and the queue's recovery takes it back to esToCheck.
    pending_.reset();
    return AnalysisOutcome::kRetryLater;
  }
}

// One the queue cannot hand back now it keeps, and hands back at its next
// passes: no envelope stays in esChecking until a restart.
void CMailAnalizer::HandBack(CEnvelope& envelope) {
  if (!queue_->HandBack(envelope)) TraceMessage(5, "SCAN: %s is left to the queue\n", envelope.GetId().c_str());
}

// The notifications are stored held first, then the envelope is marked,
// then they are committed (PendingEnvelopes): a crash before the mark
// counts drops them and the analysis made again makes them again; one after
// it leaves them to the queue's recovery, which commits them, and the
// analysis made again makes none.
bool CMailAnalizer::MarkNotificationsQueued(CEnvelope& envelope) {
  if (!pending_ || !pending_->HoldsNotifications() || envelope.NotificationsQueued()) return true;
  if (!pending_->StoreNotifications(envelope.GetId())) {
    NoteLocalFailure("store", "the notifications of the message", std::string(), pending_->Error());
    LogMessage(kLogError, kLogChannelMessage, "%s: SCAN: Cannot store the notifications of the message.",
               envelope.GetId().c_str());
    return false;
  }
  envelope.SetNotificationsQueued(true);
  if (queue_->RewriteEnvelope(envelope)) return true;
  NoteLocalFailure("write", "the envelope's mark", std::string(), errno);
  envelope.SetNotificationsQueued(false);
  LogMessage(kLogError, kLogChannelMessage, "%s: SCAN: Cannot mark the envelope before its notifications are queued.",
             envelope.GetId().c_str());
  return false;
}

// A local shortage (no room, no descriptor, no memory) is no fault of the
// message: it is put off for a short while and counts no failure, so that a
// shortage never ends in the quarantine. Any other failure counts.
AnalysisOutcome CMailAnalizer::Failed(CEnvelope& envelope, const std::string& data_path) {
  // Nothing made by the failed analysis is queued.
  if (pending_) pending_->Discard();
  pending_.reset();
  const std::string id = envelope.GetId();
  // A damaged message is not checked again and again: it goes to corrupt/
  // as at its split or delivery (and waits like any failure where it cannot).
  const auto put_off = [&](const std::string& why) {
    LogMessage(kLogError, kLogChannelMessage, "%s: SCAN: Analysis put off: %s; the message is checked again in %d s.",
               id.c_str(), why.c_str(), static_cast<int>(kShortageBackoffSeconds));
    return Wait(envelope, RetryKind::kAnalysisPutOff, envelope.AnalysisFailures(), AnalysisOutcome::kPutOff);
  };
  if (!damaged_data_.empty()) {
    errno = 0;
    if (queue_->SetAsideDamaged(envelope, damaged_data_)) return AnalysisOutcome::kSetAside;
    // What keeps it from going aside (its sender's report or the move cannot
    // be stored now) is no fault of the message: counted, it would end in
    // the quarantine and its sender would never hear of it.
    const int error = errno;
    return put_off(error != 0 ? "cannot set the damaged message aside: " + OpenErrorText(error)
                              : std::string("cannot set the damaged message aside"));
  }
  if (local_failure_.IsShortage()) return put_off(local_failure_.Text());
  const int count = envelope.AnalysisFailures() + 1;
  if (count >= kMaximalAnalysisFailures && Quarantine(envelope, data_path)) return AnalysisOutcome::kQuarantined;
  if (local_failure_.failed()) {
    LogMessage(kLogError, kLogChannelMessage,
               "%s: SCAN: Analysis failed (attempt %d): %s; the message is kept for another attempt.", id.c_str(),
               count, local_failure_.Text().c_str());
  } else {
    LogMessage(kLogError, kLogChannelMessage,
               "%s: SCAN: Analysis failed (attempt %d); the message is kept for another attempt.", id.c_str(), count);
  }
  return Wait(envelope, RetryKind::kAnalysisFailed, count, AnalysisOutcome::kRetryLater);
}

// The wait and its count go into the envelope; one whose sender is owed a
// word now stays held, for the daemon to tell the sender and move it on.
AnalysisOutcome CMailAnalizer::Wait(CEnvelope& envelope, RetryKind kind, int failures, AnalysisOutcome outcome) {
  envelope.NoteAnalysisWait(failures);
  switch (envelope.ScheduleRetry(schedule_, kind, failures)) {
    case RetryVerdict::kExpired:
      return AnalysisOutcome::kLifetimeOver;
    case RetryVerdict::kDelayNotice:
      return AnalysisOutcome::kDelayNoticeDue;
    case RetryVerdict::kLater:
      break;
  }
  HandBack(envelope);
  return outcome;
}

// Every checking group's recipients lose the message to a quarantine copy
// and the group's administrator hears of it. Without a quarantine folder, or
// when a copy or a notice cannot be written, nothing changes: the message is
// not lost, and no notice is.
bool CMailAnalizer::Quarantine(CEnvelope& envelope, const std::string& data_path) {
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
  std::vector<std::string> unserved;
  bool notification_lost = false;
  if (!pending_->Commit(unserved, notification_lost)) {
    LogMessage(kLogError, kLogChannelMessage, "%s: SCAN: A notice of the quarantine cannot be queued.", id.c_str());
  }
  pending_.reset();
  local_failure_ = analysis_failure;
  LogMessage(kLogError, kLogChannelMessage, "%s: SCAN: Analysis failed %d times; the message is kept in quarantine.",
             id.c_str(), kMaximalAnalysisFailures);
  envelope.RemoveRecipients(checked);
  envelope.EndAnalysisWait();
  if (!queue_->Checked(envelope)) TraceMessage(5, "SCAN: %s is left to the queue\n", id.c_str());
  return true;
}
