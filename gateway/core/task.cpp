// CTask: start, stop and the ready and error signals of a task's thread.
#include "gateway/core/task.h"

#include <cxxabi.h>

#include <mutex>

#include "gateway/core/log.h"

// Runs a task's body on its own thread and carries stop and readiness between that thread and its
// owner through two events. The new thread enters at ThreadEntry, which calls Run and reports
// readiness itself if the body returned or threw without doing so. The error code and the reported
// flag are shared under error_lock_.
CTask::CTask() : thread_(std::make_unique<Thread>(0)) {}

CTask::~CTask() = default;

bool CTask::Start(bool wait, int milliseconds) {
  LogMessage(kLogDebug, kLogChannelSession, "%s", "Start enter.");
  thread_->create(ThreadEntry, this, 0);
  if (!wait) {
    LogMessage(kLogDebug, kLogChannelSession, "%s", "Start leave.");
    return true;
  }
  // True means only that the signal came: a task that failed to initialise also sets it, so the
  // caller still has to look at GetError.
  return WaitReady(milliseconds);
}

void CTask::Stop() {
  LogMessage(kLogDebug, kLogChannelSession, "%s", "Stop enter.");
  try {
    // Set before the join, which would otherwise wait for a body nobody has asked to end.
    stop_event_.Set();
    Join();
  } catch (...) {
  }
  LogMessage(kLogDebug, kLogChannelSession, "%s", "Stop leave.");
}

bool CTask::WaitStop(int milliseconds) { return stop_event_.Wait(milliseconds); }

bool CTask::IsRunning() const { return thread_->running() && !finished_ && thread_->has_id(); }

void* CTask::Join() { return thread_->join(); }

void CTask::SetError(int code) {
  std::lock_guard guard(error_lock_);
  error_ = code;
}

int CTask::GetError() {
  std::lock_guard guard(error_lock_);
  return error_;
}

bool CTask::WaitReady(int milliseconds) { return ready_event_.Wait(milliseconds); }

void CTask::SetReady(int code) {
  {
    // The code is stored before the event is set, so a waiter that wakes reads this code and not
    // the earlier one.
    std::lock_guard guard(error_lock_);
    error_ = code;
    reported_ = true;
  }
  ready_event_.Set();
}

void* CTask::ThreadEntry(void* argument) {
  auto* task = static_cast<CTask*>(argument);
  int result = 0;
  try {
    result = task->Run();
  } catch (abi::__forced_unwind&) {
    throw;  // Thread::exit inside the body: the thread layer finishes it
  } catch (...) {
    LogMessage(kLogDebug, kLogChannelSession, "%s", "Unhandled exception in the thread.");
    result = 0;
  }
  bool reported;
  {
    std::lock_guard guard(task->error_lock_);
    reported = task->reported_;
  }
  // A body that returns 5 without reporting gives error 5; one that returns 0 or throws gives 30.
  if (!reported) task->SetReady(result != 0 ? result : kEndedWithoutReady);
  task->finished_ = true;
  return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

void CWorkTask::GetStatus(std::string& status) {
  std::lock_guard guard(status_lock_);
  status = status_;
}

void CWorkTask::SetStatus(const std::string& status) {
  std::lock_guard guard(status_lock_);
  status_ = status;
}

bool CManagerTask::WaitStop(int milliseconds) {
  const bool stop = CTask::WaitStop(milliseconds);
  // Wait(0) consumes the signal, so several notifications during one pause lead to one
  // ApplySettings. A change does not cut the pause short, and a requested stop leaves it
  // unapplied.
  if (!stop && settings_event_.Wait(0)) ApplySettings();
  return stop;
}
