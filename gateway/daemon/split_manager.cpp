// The Split manager: claims envelopes in esReadyToSplit for the split
// workers, passing by those put off, and finishes splits left unfinished.
#include "gateway/daemon/split_manager.h"

#include "gateway/daemon/claim_for_workers.h"
#include "gateway/daemon/data_component.h"
#include "gateway/daemon/message_outcomes.h"
#include "gateway/core/log.h"
#include "gateway/queue/queue.h"

CSplitManager::CSplitManager(CDataComponent* component) : QueuePollManager(component, esReadyToSplit) {
  scan_skip_ = [this](const std::string& id) { return backoff_.Waiting(id) || unfinished_.Contains(id); };
}

CSplitManager::~CSplitManager() { Join(); }

void CSplitManager::ApplySettings() {
  std::string queue_path;
  {
    ConfigGuard config(*GetDataComponent());
    queue_ = GetDataComponent()->GetQueue();
    scan_count_ = static_cast<uint32_t>(config->AntiviralSessions);
    queue_path = config->QueuePath;
  }
  backoff_.SetSchedule(GetDataComponent()->GetRetrySchedule());
  // Splits that counted and were not finished (a crash, a full disk, a
  // manager stopped before) are finished at the passes. Listed while no
  // worker runs: a worker finishes its own split.
  pool_.StopAll();
  unfinished_.AddFolder(CQueue::SplitFolder(queue_path));
  RestartPool(scan_count_, queue_);
  SetReady(0);
}

void CSplitManager::RestartPool(uint32_t count, CQueue* queue) {
  pool_.StopAll();
  settings_ =
      SplitSettings{queue, &failures_, &unfinished_, [this, queue](CEnvelope& source, const SplitResult& result) {
                      SettleSplit(*queue, backoff_, failures_, source, result);
                    }};
  pool_.Restart(count, settings_);
}

void CSplitManager::KeepPoolFull() {
  pool_.Replenish(settings_);
  if (queue_) FinishDueSplits(*queue_, backoff_, unfinished_, failures_);
  backoff_.DropStale();
  failures_.Tick();
}

bool CSplitManager::HandOver(std::vector<CEnvelope>& list) {
  if (list.empty()) return false;
  // An envelope that cannot enter esSpliting stays in esReadyToSplit for a later pass: a
  // worker must never split an envelope that another pass can see.
  return ClaimForIdleWorkers(pool_, *queue_, list, esSpliting, "split EnvelopeID: %s\n", handed_over_);
}
