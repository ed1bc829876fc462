#pragma once
// A pool worker that sleeps until work is handed to it: the base of the
// anti-virus and split workers. Stop wakes it and joins it; a stop is never
// missed between the wake-up and the check.
#include <atomic>

#include "gateway/core/event.h"
#include "gateway/core/task.h"

class EventWorker : public CWorkTask {
 public:
  // Sets the stop request, wakes the worker, joins it.
  void Stop() override {
    stop_requested_ = true;
    work_event_.Set();
    CTask::Stop();
  }

 protected:
  // Manager's thread: wakes the worker for the work just stored.
  void Wake() { work_event_.Set(); }
  // Worker's thread: waits for work; false when the worker must end.
  bool WaitForWork() {
    if (!work_event_.Wait(-1)) return false;
    return !stop_requested_ && !CTask::WaitStop(0);
  }

 private:
  CEvent work_event_{false};
  std::atomic<bool> stop_requested_{false};
};
