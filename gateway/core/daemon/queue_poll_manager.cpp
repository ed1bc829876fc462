#include "gateway/core/daemon/queue_poll_manager.h"

#include "gateway/mail/queue.h"

int QueuePollManager::ScanOnce(std::vector<CEnvelope>& list) {
  if (!queue_ || !queue_->TryLock()) return 0;
  list.clear();
  bool scanned = false;
  try {
    scanned = queue_->Scan(state_, scan_count_, list);
  } catch (...) {
    scanned = false;
  }
  queue_->Unlock();
  return scanned ? 1 : -1;
}

int QueuePollManager::Run() {
  std::vector<CEnvelope> list;
  wait_ = kPollStartMs;
  while (!WaitStop(wait_)) {
    KeepPoolFull();
    const int scanned = ScanOnce(list);
    if (scanned < 0) continue;
    if (scanned > 0 && HandOver(list)) {
      wait_ = kPollStartMs;
    } else {
      wait_ = GrowPollWait(wait_);
    }
  }
  StopPool();
  list.clear();
  return 0;
}
