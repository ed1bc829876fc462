// CEmptyManager: hands envelopes of esToCheck to esReadyToSplit unchecked.
#include "gateway/daemon/empty_manager.h"

#include "gateway/daemon/data_component.h"
#include "gateway/daemon/message_outcomes.h"

namespace {
constexpr uint32_t kEmptyScanCount = 10;
}

CEmptyManager::CEmptyManager(CDataComponent* component) : QueuePollManager(component, esToCheck) {
  queue_ = component->GetQueue();
  scan_count_ = kEmptyScanCount;
}

// Joins here, not later: once this destructor has ended, a virtual call to HandOver no longer
// reaches this class.
CEmptyManager::~CEmptyManager() { Join(); }

bool CEmptyManager::HandOver(std::vector<CEnvelope>& list) {
  // False tells the caller that there was nothing to hand over.
  if (list.empty()) return false;
  handed_over_ += PassUnchecked(*queue_, list);
  list.clear();
  return true;
}
