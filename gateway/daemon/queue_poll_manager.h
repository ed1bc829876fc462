#pragma once
// The poll rule every queue-driven manager shares (Antivirus, Empty, Split,
// Send): scan one queue state under a try-lock, hand what was found to the
// workers, and pace the next pass. The wait starts at 1000 ms, grows by
// 100 ms (to at most 5000 ms) after a pass in which the queue was busy or
// the hand-over returned false, stays after a failed scan, and falls back to
// 1000 ms after a hand-over that returned true (0 ms when the pass found a
// full batch, so a loaded queue is not drained one batch a second).
//
// The wait is only the fallback for work found on disk (after a restart,
// retries that fall due): the queue wakes the manager at once when an
// envelope enters its state or one of its workers goes idle (QueueWakeups),
// so a message never waits out a poll between two stages. For esToSend a worker's
// wake-up after a scan that found nothing due is skipped until the first
// waiting envelope falls due or another envelope enters the state.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "gateway/core/event.h"
#include "gateway/core/task.h"
#include "gateway/queue/envelope.h"

class CQueue;

inline constexpr int kPollStartMs = 1000;
inline constexpr int kPollStepMs = 100;
inline constexpr int kPollMaxMs = 5000;
// The pause before another try when woken work found the queue lock busy.
inline constexpr int kBusyRetryMs = 2;

// The next wait after a pass that handed nothing over.
inline int GrowPollWait(int wait) { return wait <= kPollMaxMs - 1 ? wait + kPollStepMs : wait; }

class QueuePollManager : public CManagerTask {
 public:
  // Subscribes to the wake-ups of `state` in the component's queue. The
  // paced wait starts at `start_wait_ms` (tests lengthen it, so that only a
  // wake-up can explain a prompt pass).
  QueuePollManager(CDataComponent* component, char state, int start_wait_ms = kPollStartMs);
  ~QueuePollManager() override;

  int Run() override;
  // Wakes the pass loop, then stops and joins as every task does.
  void Stop() override;
  // Gives the scanned envelopes to workers; the list is emptied.
  virtual bool HandOver(std::vector<CEnvelope>& list) = 0;

  // The scans made so far (for tests).
  size_t Scans() const { return scans_; }

 protected:
  // Queue and scan count are set by ApplySettings.
  CQueue* queue_ = nullptr;
  uint32_t scan_count_ = 0;
  // Envelopes the running hand-over gave to a worker or moved on.
  size_t handed_over_ = 0;
  // Envelopes (by id) the scans pass by unread; none when empty.
  std::function<bool(const std::string& id)> scan_skip_;
  // Envelopes the stage can take now (the others are passed by and use up
  // no room in the pass); all when empty.
  std::function<bool(const CEnvelope& envelope)> scan_take_;

  // Stops every worker at the end of the thread.
  virtual void StopPool() {}
  // Before each pass: workers whose threads ended are replaced.
  virtual void KeepPoolFull() {}

 private:
  // One scan under the try-lock: 1 scanned, 0 queue busy, -1 scan failed.
  int ScanOnce(std::vector<CEnvelope>& list);
  // Waits up to the paced time or until woken; true when the task must end.
  bool WaitForPass();
  // A woken pass that can find nothing the last scan did not: no envelope
  // entered the state since, and none of those it found waiting is due yet.
  bool NothingNewToScan();

  char state_;
  int start_wait_ms_;
  CQueue* wakeup_queue_;
  CEvent wake_{false};
  std::atomic<bool> stop_requested_{false};
  bool woken_ = false;       // the last wait ended by a wake-up
  bool retry_busy_ = false;  // woken work met a busy queue
  std::atomic<int> wait_{kPollStartMs};
  std::atomic<size_t> scans_{0};
  // After a scan that found nothing to hand over (for esToSend: none due): the
  // state's arrival count before it and when its first waiting envelope
  // falls due (0: no such scan).
  uint64_t arrivals_seen_ = 0;
  time_t idle_until_ = 0;
};
