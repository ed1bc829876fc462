#pragma once
// CSplitManager: moves envelopes waiting in "3" to "4" and hands a copy of
// each to an idle split worker. Envelopes whose split failed are passed by
// until their back-off is over (split_backoff.h); splits that counted but
// could not store all their envelopes are completed at later passes.
#include <vector>

#include "gateway/daemon/queue_poll_manager.h"
#include "gateway/daemon/split_backoff.h"
#include "gateway/daemon/split_task.h"
#include "gateway/daemon/unfinished_splits.h"
#include "gateway/core/failure_run_log.h"
#include "gateway/core/log.h"
#include "gateway/core/work_thread_pool.h"

class CSplitManager : public QueuePollManager {
 public:
  explicit CSplitManager(CDataComponent* component);
  ~CSplitManager() override;

  void ApplySettings() override;
  void RestartPool(uint32_t count, CQueue* queue);
  bool HandOver(std::vector<CEnvelope>& list) override;

 protected:
  void StopPool() override { pool_.StopAll(); }
  // Also stores what unfinished splits could not store before, and ends
  // the failure runs that are over.
  void KeepPoolFull() override;

 private:
  SplitBackoff backoff_;
  FailureRunLog failures_{kLogError, kLogChannelSession};
  UnfinishedSplits unfinished_;
  bool applied_ = false;
  SplitSettings settings_;
  CWorkThreadPool<CSplitTask> pool_;
};
