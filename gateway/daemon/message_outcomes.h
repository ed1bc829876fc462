#pragma once
// The one owner of what happens to a message next: a stage's worker returns
// its outcome, and this module applies it through the queue's named steps,
// takes every wait from the one schedule and asks for every report.
#include <cstddef>
#include <vector>

#include "gateway/analysis/mail_analizer.h"
#include "gateway/core/retry_schedule.h"
#include "gateway/queue/envelope.h"
#include "gateway/smtp/send_settings.h"
#include "gateway/split/split_task.h"

class CQueue;
class FailureRunLog;
class SplitBackoff;
class UnfinishedSplits;

// The reply a delay notice gives for a message whose check waits.
inline constexpr char kUncheckedDelayReply[] = "451 4.3.0 The message could not be checked yet";

// What settling an outcome needs: the queue it changes, the schedule of
// every wait, and the settings of the reports (null: nobody is told).
struct OutcomeSettings {
  CQueue* queue = nullptr;
  RetrySchedule schedule;
  const CSendSettings* reports = nullptr;
};

// An analysis worker's result for the envelope it holds in esChecking:
//  - kDone: the envelope is marked when its notifications wait for the
//    mark, the copies and notifications enter the queue, the recipients
//    they serve leave the envelope, and it goes on (Checked). When the mark
//    or a copy cannot be stored, the analyzer's failure exit decides
//    (CommitFailed), as if the analysis had failed there.
//  - kQuarantined: the administrators' notices enter the queue, and the
//    envelope goes on without the recipients the quarantine served.
//  - kSetAside: the damaged message goes to corrupt/; while it cannot, it
//    is put off.
//  - kPutOff, kRetryLater: a new wait of the schedule (analysis put off or
//    failed), then back to esToCheck; past the delay-notice age the sender
//    is told first (without the message, which was never checked), past the
//    queue lifetime every recipient fails and the envelope is finished. A
//    report that cannot be made leaves the envelope waiting, so the report
//    is made at a later pass: nothing is finished before its report is
//    stored.
//  - kNotDue: back to esToCheck unchanged.
// The outcome as settled: kPutOff for a damaged message that could not go
// aside, kDelayNoticeDue or kLifetimeOver where a wait's age asked for a
// report, the analyzer's failure exit's where kDone could not be stored.
AnalysisOutcome SettleAnalysis(const OutcomeSettings& settings, CMailAnalizer& analyzer, CEnvelope& envelope,
                               AnalysisResult result);

// A split worker's result for the envelope it held in esSpliting, the split
// waits taken from the back-off (whose schedule is the one schedule's split
// row), failures logged through the run log:
//  - kSendOn: on to esToSend (SendOn), logged "SPLITTED"; a change that
//    fails is the queue's to make again.
//  - kSplit: the journal moved it on already; its back-off ends, or starts
//    again when the rest of the split waits.
//  - kInvalid: dropped (Finish), and logged.
//  - kDamaged: set aside; while it cannot be, put off as kPutOff.
//  - kPutOff: logged, put off, and back to esReadyToSplit (HandBack).
//  - kStopped: back to esReadyToSplit unchanged.
// True when it was split or passed on; false when it was dropped, set
// aside or put back.
bool SettleSplit(CQueue& queue, SplitBackoff& backoff, FailureRunLog& failures, CEnvelope& source,
                 const SplitResult& result);

// The manager's pass over the splits that counted but are not finished:
// those whose back-off is over are finished from their journals; one left
// unfinished again waits the split row once more, one finished (or that
// never can be) waits no more.
void FinishDueSplits(CQueue& queue, SplitBackoff& backoff, UnfinishedSplits& unfinished, FailureRunLog& failures);

// An analysis worker stops with an envelope it never checked: back to
// esToCheck as it is. One the queue cannot hand back now it keeps, and hands
// back at its next passes.
void HandBackUnchecked(CQueue& queue, CEnvelope& envelope);

// While checking is off, the envelopes to check go on to the split as they
// are. One whose change fails stays in esToCheck for a later pass (or with
// the queue, when the change counted before it failed). Returns how many
// went on.
size_t PassUnchecked(CQueue& queue, std::vector<CEnvelope>& envelopes);
