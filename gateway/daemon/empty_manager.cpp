// CEmptyManager: hands envelopes of esToCheck to esReadyToSplit unchecked.
#include "gateway/daemon/empty_manager.h"

#include "gateway/daemon/data_component.h"
#include "gateway/queue/queue.h"

namespace {
constexpr uint32_t kEmptyScanCount = 10;
}

CEmptyManager::CEmptyManager(CDataComponent* component) : QueuePollManager(component, esToCheck) {
  queue_ = component->GetQueue();
  scan_count_ = kEmptyScanCount;
}

CEmptyManager::~CEmptyManager() { Join(); }

bool CEmptyManager::HandOver(std::vector<CEnvelope>& list) {
  if (list.empty()) return false;
  // A failed change leaves that envelope in esToCheck for a later pass (or
  // to the queue, when it counted before it failed).
  std::vector<CEnvelope*> batch;
  for (CEnvelope& envelope : list) batch.push_back(&envelope);
  for (const char moved : queue_->SkipCheck(batch)) handed_over_ += moved ? 1 : 0;
  list.clear();
  return true;
}
