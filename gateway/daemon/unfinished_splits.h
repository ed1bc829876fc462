#pragma once
// UnfinishedSplits: splits that counted (their journal is in place) but whose
// new envelopes could not all be stored, as on a full disk. The split
// manager stores the rest at its later passes, put off as failed splits are
// (split_backoff.h), then finishes the source and removes the journal. What
// is left when the manager stops, the journal's recovery finishes.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/queue/envelope.h"

class CQueue;
class FailureRunLog;
class SplitBackoff;

struct UnfinishedSplit {
  std::unique_ptr<CEnvelope> source;              // held in "4"
  std::vector<std::unique_ptr<CEnvelope>> parts;  // not stored yet
  std::string env_folder;                         // where its journal is
};

// Stores the parts not stored yet in "5" (each stored one leaves the list);
// when none is left, finishes the source and removes its journal. True when
// the split is complete. A part that cannot be stored is logged through the
// failure log.
bool CompleteSplit(CQueue& queue, FailureRunLog& failures, UnfinishedSplit& split);

class UnfinishedSplits {
 public:
  void Add(UnfinishedSplit split);
  // The manager's thread: tries again each split whose back-off is over.
  void FinishDue(CQueue& queue, SplitBackoff& backoff, FailureRunLog& failures);
  size_t Size();

 private:
  std::mutex lock_;
  std::vector<UnfinishedSplit> splits_;
};
