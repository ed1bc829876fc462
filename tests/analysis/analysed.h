#pragma once
// An analysis as the anti-virus worker makes it: the analyzer's outcome
// applied by the daemon's outcome module, with nobody told of a wait.
#include "gateway/analysis/mail_analizer.h"
#include "gateway/core/retry_schedule.h"
#include "gateway/daemon/message_outcomes.h"
#include "gateway/queue/queue.h"

inline AnalysisOutcome Analysed(CQueue& queue, CMailAnalizer& analyzer, CEnvelope& envelope,
                                const RetrySchedule& schedule = RetrySchedule()) {
  return SettleAnalysis(OutcomeSettings{&queue, schedule, nullptr}, analyzer, envelope,
                        analyzer.ProcessEnvelope(envelope));
}
