/*
 * Moves envelopes from "1" straight to "3", past the checking state "2", without a worker pool.
 */
#include "gateway/core/daemon/empty_manager.h"

#include "gateway/core/daemon/data_component.h"
#include "gateway/mail/queue.h"

namespace {
constexpr uint32_t kEmptyScanCount = 10;
}

CEmptyManager::CEmptyManager(CDataComponent* component) : QueuePollManager(component, '1') {
  queue_ = component->GetQueue();
  scan_count_ = kEmptyScanCount;
}

CEmptyManager::~CEmptyManager() { Join(); }

bool CEmptyManager::HandOver(std::vector<CEnvelope>& list) {
  if (list.empty()) return false;
  // A failed change leaves that envelope in "1" for a later pass.
  for (CEnvelope& envelope : list) {
    if (queue_->ChangeEnvelopeState(envelope, '3')) ++handed_over_;
  }
  list.clear();
  // A batch that was not empty counts as handed over, so Run does not lengthen its wait.
  return true;
}
