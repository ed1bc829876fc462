#pragma once
// CSplitTask: one split worker. It makes each envelope deliverable to one
// destination domain: an envelope whose recipients share one domain goes on
// to esToSend as it is; otherwise one new envelope with its own data-file copy is
// made per domain, and the split commits all of them at once through the
// split journal (split_journal.h), then finishes (split_finish.h).
//
// A split that fails goes back to esReadyToSplit put off by the shared SplitBackoff, and
// its log line goes through the shared FailureRunLog: a failure that repeats
// for every envelope (a full disk) is logged once with a count. A split that
// counted but could not store all its new envelopes, or whose source had a
// journal already, goes to the shared UnfinishedSplits, which the manager
// finishes later; its source stays held in esSpliting.
#include <memory>
#include <string>

#include "gateway/core/event_worker.h"
#include "gateway/queue/envelope.h"

class CQueue;
class FailureRunLog;
class SplitBackoff;
class UnfinishedSplits;

// What every split worker of a pool shares; all are owned by the manager.
struct SplitSettings {
  CQueue* queue = nullptr;
  SplitBackoff* backoff = nullptr;
  FailureRunLog* failures = nullptr;
  UnfinishedSplits* unfinished = nullptr;
};

class CSplitTask : public EventWorker {
 public:
  explicit CSplitTask(const SplitSettings& settings) : settings_(settings), queue_(settings.queue) {}
  ~CSplitTask() override;

  int Run() override;
  void AssignEnvelope(std::unique_ptr<CEnvelope> envelope);
  // Splits the held envelope: true when it was split or passed on, false
  // when it was dropped or put back in esReadyToSplit. The task holds none afterwards.
  bool NewEnvelope();

 private:
  // The failure exit: logs the failure (`what` without the id, the first of
  // a run with `id` in front), puts the source off and back in esReadyToSplit. False.
  bool PutBack(CEnvelope& source, const std::string& id, const std::string& what);

  SplitSettings settings_;
  CQueue* queue_;
  std::unique_ptr<CEnvelope> envelope_;
};

// A failure's name with its reason: "SPLIT: Error copying data file: No
// space left on device" (error 0: the name alone).
std::string WithReason(const char* what, int error);
