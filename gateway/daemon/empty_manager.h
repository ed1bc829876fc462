#pragma once
// CEmptyManager: the pass-through manager that runs while anti-virus
// checking is switched off. It moves envelopes from esToCheck to esReadyToSplit unchecked.
#include <vector>

#include "gateway/daemon/queue_poll_manager.h"

class CEmptyManager : public QueuePollManager {
 public:
  explicit CEmptyManager(CDataComponent* component);
  ~CEmptyManager() override;

  void ApplySettings() override { SetReady(0); }
  bool HandOver(std::vector<CEnvelope>& list) override;
};
