#pragma once
// What the daemon does with a stage's outcome beyond the stage's own step:
// the report a waiting message's sender is owed, and the step after it.
#include "gateway/analysis/mail_analizer.h"
#include "gateway/queue/envelope.h"
#include "gateway/smtp/send_settings.h"

class CQueue;

// The reply a delay notice gives for a message whose check waits.
inline constexpr char kUncheckedDelayReply[] = "451 4.3.0 The message could not be checked yet";

// An analysis that left the envelope held (kDelayNoticeDue, kLifetimeOver):
// the sender is told (without the message, which was never checked), and
// the envelope goes back to wait or, past the lifetime, is finished. A
// report that cannot be made leaves the envelope waiting, so the report is
// made at a later pass; nothing is finished before its report is stored.
// `reports` null: nobody is told. Other outcomes change nothing.
void SettleAnalysisOutcome(CQueue& queue, const CSendSettings* reports, CEnvelope& envelope, AnalysisOutcome outcome);
