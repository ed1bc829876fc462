#pragma once
// CSplitManager: moves envelopes waiting in "3" to "4" and hands a copy of
// each to an idle split worker. Envelopes whose split failed are passed by
// until their back-off is over (split_backoff.h).
#include <vector>

#include "gateway/core/daemon/queue_poll_manager.h"
#include "gateway/core/daemon/split_backoff.h"
#include "gateway/core/daemon/split_task.h"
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
  void KeepPoolFull() override { pool_.Replenish(settings_); }

 private:
  SplitBackoff backoff_;
  FailureRunLog failures_{kLogError, kLogChannelSession};
  SplitSettings settings_;
  CWorkThreadPool<CSplitTask> pool_;
};
