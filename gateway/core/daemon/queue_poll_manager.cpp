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
    // A full batch means more is waiting: under load the next pass comes at
    // once instead of a second later, which would cap a stage at one batch a
    // second. A light queue keeps the paced rule.
    const bool full = scan_count_ > 0 && list.size() >= scan_count_;
    if (scanned > 0 && HandOver(list)) {
      wait_ = full ? 0 : kPollStartMs;
    } else {
      wait_ = GrowPollWait(wait_);
    }
  }
  StopPool();
  list.clear();
  return 0;
}
