// The daemon's answer to a split worker: the source's step, its back-off,
// and the log line of a failure.
#include <cerrno>
#include <string>

#include "gateway/core/failure_run_log.h"
#include "gateway/core/log.h"
#include "gateway/core/mail_address.h"
#include "gateway/daemon/message_outcomes.h"
#include "gateway/queue/queue.h"
#include "gateway/split/split_backoff.h"
#include "gateway/split/unfinished_splits.h"

namespace {
// Logs the failure (the first of a run with the id in front), puts the
// source off and back in esReadyToSplit. False.
bool PutBack(CQueue& queue, SplitBackoff& backoff, FailureRunLog& failures, CEnvelope& source, const std::string& what,
             bool names_id) {
  const std::string id = source.GetId();
  failures.Failed(what, names_id ? id + ": " + what + "." : what + ".");
  // Put off before it is back in esReadyToSplit: the change wakes the manager.
  const int64_t delay = backoff.Failed(id);
  TraceMessage(kLogDetail, "SPLIT: %s put off for %lld s\n", id.c_str(), static_cast<long long>(delay / 1000));
  // A change that counted before it failed leaves the envelope to the next
  // stage: only one still held here goes back. One the queue cannot hand
  // back now it keeps, and hands back later.
  if (source.GetState() == esSpliting && !queue.HandBack(source)) {
    TraceMessage(kLogDetail, "SPLIT: %s is left to the queue\n", id.c_str());
  }
  return false;
}

bool SendOn(CQueue& queue, SplitBackoff& backoff, FailureRunLog& failures, CEnvelope& source) {
  const std::string id = source.GetId();
  if (!queue.SendOn(source)) {
    // The queue keeps it and makes the change again at the next passes.
    const std::string what = WithReason("SPLIT: Cannot change envelope state", errno);
    failures.Failed(what, id + ": " + what + ".");
    return false;
  }
  backoff.Succeeded(id);
  TraceMessage(kLogDetail, "SPLIT: nothing to split\n");
  LogMessage(kLogMessage, kLogChannelSession, "%s: SPLITTED, domain=<%s>, nrcpt=%d, srcid=%s", id.c_str(),
             MailAddressDomain(source.GetRecipients().front().address).c_str(),
             static_cast<int>(source.GetRecipients().size()), id.c_str());
  return true;
}
}  // namespace

bool SettleSplit(CQueue& queue, SplitBackoff& backoff, FailureRunLog& failures, CEnvelope& source,
                 const SplitResult& result) {
  const std::string id = source.GetId();
  switch (result.outcome) {
    case SplitOutcome::kSendOn:
      return SendOn(queue, backoff, failures, source);
    case SplitOutcome::kSplit:
      backoff.Succeeded(id);
      if (result.rest_waits) backoff.Failed(id);
      return true;
    case SplitOutcome::kInvalid:
      // Dropped mail is an error, not a trace detail.
      LogMessage(kLogError, kLogChannelSession, "%s: SPLIT: Envelope is invalid, dropped.", id.c_str());
      // One that cannot be removed now the queue removes later.
      if (!queue.Finish(source)) TraceMessage(kLogDetail, "SPLIT: %s is left to the queue\n", id.c_str());
      return false;
    case SplitOutcome::kDamaged:
      if (queue.SetAsideDamaged(source, result.reason)) {
        backoff.Succeeded(id);
        return false;
      }
      return PutBack(queue, backoff, failures, source, WithReason("SPLIT: Error copying data file", result.error),
                     true);
    case SplitOutcome::kPutOff:
      return PutBack(queue, backoff, failures, source, result.reason, result.names_id);
    case SplitOutcome::kStopped:
      break;
  }
  TraceMessage(kLogDetail, "%% esSpliting -> esReadyToSplit\n");
  // One the queue cannot hand back now it keeps, and hands back later.
  if (!queue.HandBack(source)) TraceMessage(kLogDetail, "SPLIT: %s is left to the queue\n", id.c_str());
  return false;
}

void FinishDueSplits(CQueue& queue, SplitBackoff& backoff, UnfinishedSplits& unfinished, FailureRunLog& failures) {
  const auto waiting = [&backoff](const std::string& id) { return backoff.Waiting(id); };
  for (const SplitRetry& retry : unfinished.FinishDue(queue, waiting, failures)) {
    if (retry.finished) {
      backoff.Succeeded(retry.source_id);
    } else {
      backoff.Failed(retry.source_id);
    }
  }
}
