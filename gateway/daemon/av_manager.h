#pragma once
// CAvManager: moves envelopes waiting in esToCheck to esChecking and hands a copy of each
// to an idle anti-virus worker. CEmptyManager takes its place while checking
// is switched off and moves envelopes from esToCheck straight to esReadyToSplit.
#include <vector>

#include "gateway/daemon/av_settings.h"
#include "gateway/daemon/av_task.h"
#include "gateway/daemon/queue_poll_manager.h"
#include "gateway/core/work_thread_pool.h"

class CBasicAVManager;

class CAvManager : public QueuePollManager {
 public:
  CAvManager(CDataComponent* component, CBasicAVManager* engine);
  ~CAvManager() override;

  void ApplySettings() override;
  void RestartPool(uint32_t count, const CAvSettings& settings);
  bool HandOver(std::vector<CEnvelope>& list) override;

 protected:
  void StopPool() override { pool_.StopAll(); }
  void KeepPoolFull() override { pool_.Replenish(settings_); }

 private:
  CBasicAVManager* engine_;
  CAvSettings settings_;
  CWorkThreadPool<CAvTask> pool_;
};
