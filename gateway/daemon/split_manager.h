#pragma once
// CSplitManager: moves envelopes waiting in esReadyToSplit to esSpliting and hands a copy of
// each to an idle split worker. Envelopes whose split failed are passed by
// until their back-off is over (split_backoff.h); splits that counted but
// are not finished are finished at later passes (unfinished_splits.h).
#include <vector>

#include "gateway/daemon/queue_poll_manager.h"
#include "gateway/split/split_backoff.h"
#include "gateway/split/split_task.h"
#include "gateway/split/unfinished_splits.h"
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
  // Also finishes the unfinished splits that are due, forgets stale
  // back-offs and ends the failure runs that are over.
  void KeepPoolFull() override;

 private:
  SplitBackoff backoff_;
  FailureRunLog failures_{kLogError, kLogChannelSession};
  UnfinishedSplits unfinished_;
  SplitSettings settings_;
  CWorkThreadPool<CSplitTask> pool_;
};
