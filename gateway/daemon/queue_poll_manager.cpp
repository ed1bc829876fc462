// QueuePollManager: the scan of one queue state, the hand-over to workers,
// and the paced wait between passes.
#include "gateway/daemon/queue_poll_manager.h"

#include <limits>

#include "gateway/core/clock.h"
#include "gateway/daemon/data_component.h"
#include "gateway/queue/queue.h"

namespace {
constexpr time_t kNoDueTime = std::numeric_limits<time_t>::max();
}  // namespace

QueuePollManager::QueuePollManager(CDataComponent* component, char state, int start_wait_ms)
    : CManagerTask(component),
      state_(state),
      start_wait_ms_(start_wait_ms),
      wakeup_queue_(component ? component->GetQueue() : nullptr),
      wait_(start_wait_ms) {
  if (wakeup_queue_) wakeup_queue_->Wakeups().Subscribe(state_, &wake_);
}

QueuePollManager::~QueuePollManager() {
  if (wakeup_queue_) wakeup_queue_->Wakeups().Unsubscribe(state_, &wake_);
}

void QueuePollManager::Stop() {
  stop_requested_ = true;
  wake_.Set();
  CTask::Stop();
}

bool QueuePollManager::WaitForPass() {
  if (!stop_requested_) woken_ = wake_.Wait(retry_busy_ ? kBusyRetryMs : wait_.load()) || retry_busy_;
  return WaitStop(0) || stop_requested_;
}

int QueuePollManager::ScanOnce(std::vector<CEnvelope>& list) {
  if (!queue_ || !queue_->TryLock()) return 0;
  list.clear();
  bool scanned = false;
  try {
    scanned = queue_->Scan(state_, scan_count_, list, scan_skip_, scan_take_);
  } catch (...) {
    scanned = false;
  }
  // A scan that found nothing due rests until the first waiting envelope
  // falls due (none waiting: until one enters), unless work arrives.
  const time_t next = queue_->NextNotDue();
  idle_until_ = state_ == esToSend && scanned && list.empty() ? (next != 0 ? next : kNoDueTime) : 0;
  queue_->Unlock();
  ++scans_;
  return scanned ? 1 : -1;
}

// Each idle delivery worker wakes the Send manager; with a large backlog
// waiting for its retry time, a scan for each would read the whole backlog
// again and again under the queue lock, and keep the folder busy.
bool QueuePollManager::NothingNewToScan() {
  if (!woken_ || retry_busy_ || idle_until_ == 0 || !wakeup_queue_) return false;
  return wakeup_queue_->Wakeups().Arrivals(state_) == arrivals_seen_ && NowSteadyTime() < idle_until_;
}

int QueuePollManager::Run() {
  std::vector<CEnvelope> list;
  wait_ = start_wait_ms_;
  while (!WaitForPass()) {
    KeepPoolFull();
    if (queue_) queue_->Tidy();
    if (NothingNewToScan()) continue;
    const uint64_t arrivals = wakeup_queue_ ? wakeup_queue_->Wakeups().Arrivals(state_) : 0;
    const int scanned = ScanOnce(list);
    if (scanned > 0) arrivals_seen_ = arrivals;
    // Work that woke the manager is still there when the queue was busy (a
    // reload or another manager's scan holds the lock for a moment): try
    // again shortly rather than wait for a wake-up that may never come. The
    // paced wait still grows, for the passes without a wake-up.
    retry_busy_ = scanned == 0 && woken_;
    if (scanned < 0) continue;
    // A full batch means more is waiting: under load the next pass comes at
    // once instead of a second later, which would cap a stage at one batch a
    // second. A light queue keeps the paced rule.
    // Only when the workers took all of it, though: a batch that stays in
    // the queue for want of a worker waits for a worker's wake-up instead of
    // being scanned again and again.
    const size_t found = list.size();
    const bool full = scan_count_ > 0 && found >= scan_count_;
    handed_over_ = 0;
    if (scanned > 0 && HandOver(list)) {
      wait_ = full && handed_over_ == found ? 0 : start_wait_ms_;
    } else {
      wait_ = GrowPollWait(wait_);
    }
  }
  StopPool();
  list.clear();
  return 0;
}
