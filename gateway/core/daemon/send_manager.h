#pragma once
// CSendManager: offers every due envelope in "5" to the delivery workers,
// first to those already serving its destination domain, else to an idle
// one while fewer than MaximalOutgoingSessionsPerHost serve that domain. A
// worker that accepts moves the envelope to "6" and delivers it.
#include <string>
#include <vector>

#include "gateway/core/daemon/queue_poll_manager.h"
#include "gateway/core/work_thread_pool.h"
#include "gateway/smtp/send_settings.h"
#include "gateway/smtp/send_task.h"

class CSendManager : public QueuePollManager {
 public:
  explicit CSendManager(CDataComponent* component) : QueuePollManager(component, '5') {}
  ~CSendManager() override;

  void ApplySettings() override;
  void RestartPool(uint32_t count, const CSendSettings& settings);
  bool HandOver(std::vector<CEnvelope>& list) override;
  bool OfferToIdle(CEnvelope& envelope, const std::string& domain);

 protected:
  void StopPool() override { pool_.StopAll(); }
  void KeepPoolFull() override { pool_.Replenish(settings_); }

 private:
  void Offer(CEnvelope& envelope);

  uint32_t per_domain_limit_ = 0;
  CSendSettings settings_;
  CWorkThreadPool<CSendTask> pool_;
};
