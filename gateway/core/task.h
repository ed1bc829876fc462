#pragma once
// Tasks: every long-lived activity of the daemon (the log manager, the
// managers, every pool worker) owns one thread, a stop event, a ready event
// and an error code.
//
// Life of a task: the owner constructs it and calls Start (wait true); Run
// initialises and calls SetReady (0 or an error code); Run loops on WaitStop
// with its pacing time-out; the owner calls Stop (sets the stop event and
// joins) and then deletes the task.
#include <memory>
#include <string>

#include "gateway/core/event.h"
#include "gateway/core/mutex.h"
#include "gateway/core/thread.h"

class CDataComponent;

class CTask {
 public:
  CTask();
  virtual ~CTask();
  CTask(const CTask&) = delete;
  CTask& operator=(const CTask&) = delete;

  // The thread body.
  virtual int Run() = 0;
  // Starts the thread; with wait, returns WaitReady(milliseconds). Throws
  // std::runtime_error "Can't create thread".
  virtual bool Start(bool wait, int milliseconds);
  // Asks the thread to end and joins it. Never throws.
  virtual void Stop();
  // The task loop's pacing call: true when a stop was requested.
  virtual bool WaitStop(int milliseconds);

  bool IsRunning() const;
  // Joins the thread once; later calls do nothing.
  void* Join();
  void SetError(int code);
  int GetError();
  bool WaitReady(int milliseconds);
  // Stores the code (0 = ready) and sets the ready event.
  void SetReady(int code);

  // The error a task reports when its body ended without calling SetReady,
  // so that an owner waiting for readiness is never left waiting for ever.
  static constexpr int kEndedWithoutReady = 30;

 protected:
  // Before Start: the stack size of the task's thread (Thread::set_stack_size).
  void SetStackSize(size_t bytes) { thread_->set_stack_size(bytes); }

 private:
  static void* ThreadEntry(void* task);

  std::unique_ptr<Thread> thread_;
  std::atomic<bool> finished_{false};
  CEvent stop_event_{false};
  CEvent ready_event_{false};
  RecursiveMutex error_lock_;
  int error_ = 0;
  bool reported_ = false;  // guarded by error_lock_
};

// A pool worker: a status string that its pool searches by. Empty = idle,
// "Work!" = work handed over, else a key (client address, destination domain).
class CWorkTask : public CTask {
 public:
  CWorkTask() = default;

  virtual void GetStatus(std::string& status);
  virtual void SetStatus(const std::string& status);

 private:
  std::string status_ = "--NRTS---";
  RecursiveMutex status_lock_;
};

// A manager: applies its settings on the first WaitStop and again after
// every NotifySettingsChanged.
class CManagerTask : public CTask {
 public:
  explicit CManagerTask(CDataComponent* component) : component_(component) {}

  bool WaitStop(int milliseconds) override;
  // Re-reads the manager's settings under the component lock and ends with
  // SetReady (0 or an error code).
  virtual void ApplySettings() = 0;

  void NotifySettingsChanged() { settings_event_.Set(); }
  CDataComponent* GetDataComponent() const { return component_; }

 private:
  CEvent settings_event_{true};
  CDataComponent* component_;
};
