#pragma once
// CSplitTask: one split worker. It makes each envelope deliverable to one
// destination domain: an envelope whose recipients share one domain goes on
// to esToSend as it is; otherwise one new envelope with its own data-file copy is
// made per domain, and the split commits all of them at once through the
// split journal (split_journal.h), then finishes (split_finish.h).
//
// The worker changes no state of the envelope it holds: it returns what
// became of it (SplitResult), and the daemon's outcome module moves it on,
// puts a failed split off by the shared SplitBackoff and logs the failure
// through the shared FailureRunLog. The split's own durable work is the
// journal's: once the journal counts, its new envelopes are stored and the
// source finished with it, by the worker or, for a split that counted but
// could not store all its new envelopes or whose source had a journal
// already, by the manager later through the shared UnfinishedSplits; its
// source stays held in esSpliting meanwhile.
#include <functional>
#include <memory>
#include <string>

#include "gateway/core/event_worker.h"
#include "gateway/queue/envelope.h"

class CQueue;
class FailureRunLog;
class UnfinishedSplits;

// What a split of one envelope came to.
enum class SplitOutcome {
  kSendOn,   // done: one destination domain, no split needed: on to esToSend as it is
  kSplit,    // done: the split counted (its journal); its source is finished with it
  kInvalid,  // failed: no recipient to split by: the envelope is dropped
  kDamaged,  // failed: its data file is damaged (`reason`): set aside
  kPutOff,   // put off: a step failed (`reason`): back to esReadyToSplit after the split's wait
  kStopped,  // the worker stopped before the split: back to esReadyToSplit unchanged
};

struct SplitResult {
  SplitOutcome outcome = SplitOutcome::kStopped;
  // kPutOff: the failure as logged ("SPLIT: Error copying data file: No
  // space left on device"); kDamaged: how the data file is damaged
  // (completes "its data file <path> ...").
  std::string reason;
  // kPutOff: the log line names the envelope.
  bool names_id = true;
  // kDamaged: errno of the open, for the put-off when it cannot go aside.
  int error = 0;
  // kSplit: the rest of the split (storing its new envelopes, removing the
  // journal) was left to the manager, and waits.
  bool rest_waits = false;
};

// The daemon's outcome module: applies a worker's result to the envelope it
// held (see CSplitTask).
using SplitSettle = std::function<void(CEnvelope& source, const SplitResult& result)>;

// What every split worker of a pool shares; all are owned by the manager.
struct SplitSettings {
  CQueue* queue = nullptr;
  FailureRunLog* failures = nullptr;
  UnfinishedSplits* unfinished = nullptr;
  SplitSettle settle;  // what Run gives each result to; Split alone needs none
};

class CSplitTask : public EventWorker {
 public:
  explicit CSplitTask(const SplitSettings& settings) : settings_(settings), queue_(settings.queue) {}
  ~CSplitTask() override;

  int Run() override;
  void AssignEnvelope(std::unique_ptr<CEnvelope> envelope);
  // Splits the envelope the task holds (esSpliting) and says what became of
  // it; the envelope's own state is left to the outcome module.
  SplitResult Split(CEnvelope& source);

 private:
  SplitSettings settings_;
  CQueue* queue_;
  std::unique_ptr<CEnvelope> envelope_;
};

// A failure's name with its reason: "SPLIT: Error copying data file: No
// space left on device" (error 0: the name alone).
std::string WithReason(const char* what, int error);
