/*
 * Finishes splits whose new envelopes were not all stored. Add queues a split under the lock;
 * FinishDue takes the whole list, passes each split whose back-off is over to CompleteSplit, and
 * puts the unfinished ones back. Each retry handles just the parts still left.
 */
#include "gateway/daemon/unfinished_splits.h"

#include <cerrno>

#include "gateway/daemon/split_backoff.h"
#include "gateway/daemon/split_journal.h"
#include "gateway/daemon/split_task.h"
#include "gateway/core/failure_run_log.h"
#include "gateway/core/log.h"
#include "gateway/core/strings.h"
#include "gateway/queue/queue.h"

bool CompleteSplit(CQueue& queue, FailureRunLog& failures, UnfinishedSplit& split) {
  const std::string source_id = split.source->GetId();
  std::vector<std::unique_ptr<CEnvelope>> left;
  for (auto& part : split.parts) {
    if (!queue.ChangeEnvelopeState(*part, esToSend)) {
      // Saved before the trace call, which may overwrite errno; zero leaves the cause out of the
      // message.
      const int error = errno;
      TraceMessage(kLogDetail, "SPLIT: error in save\n");
      const std::string what =
          "SPLIT: Cannot change envelope state" + (error != 0 ? ": " + ErrnoText(error) : std::string());
      failures.Failed(what, part->GetId() + ": " + what + ".");
      left.push_back(std::move(part));
      continue;
    }
    LogMessage(kLogMessage, kLogChannelSession, "%s: SPLITTED: domain=<%s>, nrcpt=%d, srcid=%s", part->GetId().c_str(),
               RecipientDomain(part->GetRecipients().front().address).c_str(),
               static_cast<int>(part->GetRecipients().size()), source_id.c_str());
  }
  // With three parts and a failure on the second, one part stays and the result is false; the next
  // call tries that part alone.
  split.parts = std::move(left);
  if (!split.parts.empty()) return false;
  queue.ChangeEnvelopeState(*split.source, esFinished);
  // The journal goes last, so a stop before this point still leaves it for recovery.
  RemoveSplitJournal(split.env_folder, source_id);
  return true;
}

void UnfinishedSplits::Add(UnfinishedSplit split) {
  std::lock_guard guard(lock_);
  splits_.push_back(std::move(split));
}

void UnfinishedSplits::FinishDue(CQueue& queue, SplitBackoff& backoff, FailureRunLog& failures) {
  std::vector<UnfinishedSplit> splits;
  {
    // Swapping keeps the lock short: Add need not wait for the disk work, but Size leaves out the
    // splits taken until they return.
    std::lock_guard guard(lock_);
    splits.swap(splits_);
  }
  std::vector<UnfinishedSplit> left;
  for (UnfinishedSplit& split : splits) {
    const std::string id = split.source->GetId();
    if (backoff.Waiting(id)) {
      left.push_back(std::move(split));
    } else if (CompleteSplit(queue, failures, split)) {
      backoff.Succeeded(id);
    } else {
      backoff.Failed(id);
      left.push_back(std::move(split));
    }
  }
  std::lock_guard guard(lock_);
  // Appended, not assigned, because Add may have put new splits in the list meanwhile.
  for (UnfinishedSplit& split : left) splits_.push_back(std::move(split));
}

size_t UnfinishedSplits::Size() {
  std::lock_guard guard(lock_);
  return splits_.size();
}
