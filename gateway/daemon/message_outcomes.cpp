// The daemon's answer to an analysis: the analysis's own products enter the
// queue with the envelope's step, and every wait comes from the schedule.
#include "gateway/daemon/message_outcomes.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/file_open.h"
#include "gateway/core/log.h"
#include "gateway/queue/queue.h"
#include "gateway/daemon/delivery_reports.h"
#include "gateway/daemon/marked_report.h"

namespace {
// One the queue cannot hand back now it keeps, and hands back at its next
// passes: no envelope stays in esChecking until a restart.
void HandBack(CQueue& queue, CEnvelope& envelope) {
  if (!queue.HandBack(envelope)) TraceMessage(kLogDetail, "SCAN: %s is left to the queue\n", envelope.GetId().c_str());
}

// The analysis is over: on to the split with the recipients left. One the
// queue cannot move on now it keeps, and moves on later.
void MoveChecked(CQueue& queue, CEnvelope& envelope) {
  envelope.EndAnalysisWait();
  if (!queue.Checked(envelope)) TraceMessage(kLogDetail, "SCAN: %s is left to the queue\n", envelope.GetId().c_str());
}

// A wait whose age asks for a word to the sender: the report, then the
// step; the report enters the queue only with the step (marked_report.h).
void ReportWait(CQueue& queue, const CSendSettings* settings, CEnvelope& envelope, AnalysisOutcome outcome) {
  const std::string id = envelope.GetId();
  const bool expired = outcome == AnalysisOutcome::kLifetimeOver;
  std::optional<DeliveryReports> reports;
  if (settings) reports.emplace(*settings);
  MarkedReport report(queue, expired ? HeldMark::kOwnerEnd : HeldMark::kDelayNotice);
  const bool made = report.Make(reports ? &*reports : nullptr, id, [&] {
    return expired ? reports->ReportUnchecked(envelope, kDsnFailed, DeliveryReports::kExpiredReply)
                   : reports->ReportUnchecked(envelope, kDsnDelayed, kUncheckedDelayReply);
  });
  if (expired) {
    if (made) {
      LogMessage(kLogError, kLogChannelMessage,
                 "%s: SCAN: The message could not be checked within the queue lifetime; it is dropped and its "
                 "sender told.",
                 id.c_str());
      if (!queue.Finish(envelope)) TraceMessage(kLogDetail, "%s: not removed yet\n", id.c_str());
      report.Commit();
      return;
    }
    LogMessage(kLogError, kLogChannelMessage,
               "%s: SCAN: The message outlived the queue lifetime unchecked; its report is made at a later attempt.",
               id.c_str());
  } else if (made) {
    // A notice that cannot be made now is made at the next wait; one whose
    // mark cannot be stored is dropped, and made at the next wait too.
    envelope.SetDelayNoticeSent(true);
    if (!report.Held() || queue.RewriteEnvelope(envelope)) {
      report.Commit();
    } else {
      envelope.SetDelayNoticeSent(false);
    }
  }
  HandBack(queue, envelope);
}

// A new wait of `kind`, its count kept in the envelope; `outcome` when its
// age asks for nothing.
AnalysisOutcome Wait(const OutcomeSettings& settings, CEnvelope& envelope, RetryKind kind, int failures,
                     AnalysisOutcome outcome) {
  envelope.NoteAnalysisWait(failures);
  switch (envelope.ScheduleRetry(settings.schedule, kind, failures)) {
    case RetryVerdict::kExpired:
      outcome = AnalysisOutcome::kLifetimeOver;
      break;
    case RetryVerdict::kDelayNotice:
      outcome = AnalysisOutcome::kDelayNoticeDue;
      break;
    case RetryVerdict::kLater:
      HandBack(*settings.queue, envelope);
      return outcome;
  }
  ReportWait(*settings.queue, settings.reports, envelope, outcome);
  return outcome;
}

// A local shortage is no fault of the message: no failure counts.
AnalysisOutcome PutOff(const OutcomeSettings& settings, CEnvelope& envelope, const std::string& why) {
  LogMessage(kLogError, kLogChannelMessage, "%s: SCAN: Analysis put off: %s; the message is checked again in %d s.",
             envelope.GetId().c_str(), why.c_str(), static_cast<int>(RetrySchedule::kAnalysisPutOffSeconds));
  return Wait(settings, envelope, RetryKind::kAnalysisPutOff, envelope.AnalysisFailures(), AnalysisOutcome::kPutOff);
}

// The pending copies and notifications enter the queue; the recipients of a
// copy that could not be stored stay and are analysed again. False, with
// the failure, when one could not be stored.
bool CommitPending(CEnvelope& envelope, AnalysisResult& result, LocalFailure& failure) {
  std::vector<std::string> unserved;
  bool notification_lost = false;
  const bool committed = !result.pending || result.pending->Commit(unserved, notification_lost);
  if (!committed)
    failure = {"store", "a processed copy or a notification", std::string(), result.pending->Error(), std::string()};
  result.pending.reset();
  // The mark says every notification of the message is queued; one that
  // could not be stored must be made again by the next analysis, even if the
  // others go twice. The wait after the failure writes the envelope as it
  // stands in memory.
  if (notification_lost) envelope.SetNotificationsQueued(false);
  std::erase_if(result.served, [&](const std::string& address) {
    return std::find(unserved.begin(), unserved.end(), address) != unserved.end();
  });
  envelope.RemoveRecipients(result.served);
  return committed;
}

// The mark counts the notifications stored held: a crash after it leaves
// them to the queue's recovery, which commits them.
bool Mark(CQueue& queue, CEnvelope& envelope, AnalysisResult& result, LocalFailure& failure) {
  if (!result.mark_notifications) return true;
  envelope.SetNotificationsQueued(true);
  if (queue.RewriteEnvelope(envelope)) return true;
  failure = {"write", "the envelope's mark", std::string(), errno, std::string()};
  envelope.SetNotificationsQueued(false);
  LogMessage(kLogError, kLogChannelMessage, "%s: SCAN: Cannot mark the envelope before its notifications are queued.",
             envelope.GetId().c_str());
  // Nothing made by the analysis is queued.
  result.pending.reset();
  return false;
}

AnalysisOutcome Quarantined(CQueue& queue, CEnvelope& envelope, AnalysisResult& result) {
  const std::string id = envelope.GetId();
  std::vector<std::string> unserved;
  bool notification_lost = false;
  if (result.pending && !result.pending->Commit(unserved, notification_lost)) {
    LogMessage(kLogError, kLogChannelMessage, "%s: SCAN: A notice of the quarantine cannot be queued.", id.c_str());
  }
  result.pending.reset();
  LogMessage(kLogError, kLogChannelMessage, "%s: SCAN: Analysis failed %d times; the message is kept in quarantine.",
             id.c_str(), CMailAnalizer::kMaximalAnalysisFailures);
  envelope.RemoveRecipients(result.served);
  MoveChecked(queue, envelope);
  return AnalysisOutcome::kQuarantined;
}
}  // namespace

AnalysisOutcome SettleAnalysis(const OutcomeSettings& settings, CMailAnalizer& analyzer, CEnvelope& envelope,
                               AnalysisResult result) {
  CQueue& queue = *settings.queue;
  if (result.outcome == AnalysisOutcome::kDone) {
    LocalFailure failure;
    try {
      if (Mark(queue, envelope, result, failure) && CommitPending(envelope, result, failure)) {
        MoveChecked(queue, envelope);
        return AnalysisOutcome::kDone;
      }
    } catch (...) {
      // As a failure inside the analysis: it counts, and the envelope waits.
      LogMessage(kLogError, kLogChannelMessage, "%s", "SCAN: Unknown error while antiviral testing.");
      result.pending.reset();
    }
    result = analyzer.CommitFailed(envelope, failure);
  }
  switch (result.outcome) {
    case AnalysisOutcome::kQuarantined:
      return Quarantined(queue, envelope, result);
    case AnalysisOutcome::kSetAside: {
      errno = 0;
      if (queue.SetAsideDamaged(envelope, result.reason)) return AnalysisOutcome::kSetAside;
      // What keeps it from going aside (its sender's report or the move
      // cannot be stored now) is no fault of the message: counted, it would
      // end in the quarantine and its sender would never hear of it.
      const int error = errno;
      return PutOff(settings, envelope,
                    error != 0 ? "cannot set the damaged message aside: " + OpenErrorText(error)
                               : std::string("cannot set the damaged message aside"));
    }
    case AnalysisOutcome::kPutOff:
      return PutOff(settings, envelope, result.reason);
    case AnalysisOutcome::kRetryLater:
      return Wait(settings, envelope, RetryKind::kAnalysisFailed, result.failures, AnalysisOutcome::kRetryLater);
    default:
      // kNotDue (and no other outcome a worker returns): back unchanged.
      HandBack(queue, envelope);
      return result.outcome;
  }
}

void HandBackUnchecked(CQueue& queue, CEnvelope& envelope) {
  if (!queue.HandBack(envelope)) TraceMessage(kLogDetail, "AV: %s is left to the queue\n", envelope.GetId().c_str());
}

size_t PassUnchecked(CQueue& queue, std::vector<CEnvelope>& envelopes) {
  std::vector<CEnvelope*> batch;
  for (CEnvelope& envelope : envelopes) batch.push_back(&envelope);
  size_t moved = 0;
  for (const char changed : queue.SkipCheck(batch)) moved += changed ? 1 : 0;
  return moved;
}
