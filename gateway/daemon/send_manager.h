#pragma once
// CSendManager: offers every due envelope in esToSend to the delivery workers,
// first to those already serving its destination domain, else to an idle
// one while fewer than MaximalOutgoingSessionsPerHost serve that domain. A
// worker that accepts moves the envelope to esSending and delivers it.
//
// A worker takes more envelopes only while it makes progress: one stuck on
// a step (a next hop that stalls) is offered nothing, and what it holds
// queued goes back to esToSend at the next pass, for another session within the
// per-host limit. One stalled message never holds back its whole domain.
#include <memory>
#include <string>
#include <vector>

#include "gateway/daemon/delivery_outcomes.h"
#include "gateway/daemon/queue_poll_manager.h"
#include "gateway/core/failure_run_log.h"
#include "gateway/core/log.h"
#include "gateway/core/work_thread_pool.h"
#include "gateway/smtp/send_settings.h"
#include "gateway/smtp/send_task.h"

// The send stage's settings as the configuration says now; the caller adds
// what is the manager's own (local_failures).
CSendSettings CurrentSendSettings(CDataComponent& component);

// Hands the queue what makes the report of a message set aside (a DSN of
// failure, from the configuration's DSN settings), at each load of the
// configuration: every stage sets messages aside, also while sending is off.
void InstallSetAsideReporter(CDataComponent& component);

class CSendManager : public QueuePollManager {
 public:
  explicit CSendManager(CDataComponent* component);
  ~CSendManager() override;

  void ApplySettings() override;
  void RestartPool(uint32_t count, const CSendSettings& settings);
  bool HandOver(std::vector<CEnvelope>& list) override;
  bool OfferToIdle(CEnvelope& envelope, const std::string& domain);
  // The envelope to this running session of its domain: false where it
  // takes no more.
  bool HandTo(CSendTask& worker, CEnvelope& envelope, const std::string& domain);

 protected:
  void StopPool() override { pool_.StopAll(); }
  void KeepPoolFull() override;

 private:
  void Offer(CEnvelope& envelope);
  // The queued envelopes of stalled workers go back to esToSend.
  void TakeBackFromStalled();

  // What becomes of the envelopes after the workers' attempts, and before
  // they are offered; made at the first settings, before the pool, whose
  // workers hand it their outcomes.
  std::unique_ptr<DeliveryOutcomes> outcomes_;

  uint32_t per_domain_limit_ = 0;
  // The workers' failures of the daemon's own (no descriptor for a socket);
  // before the pool, which holds pointers to it.
  FailureRunLog local_failures_{kLogError, kLogChannelSystem};
  CSendSettings settings_;
  CWorkThreadPool<CSendTask> pool_;
};
