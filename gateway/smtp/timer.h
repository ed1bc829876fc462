#pragma once
// Countdown timers of whole seconds, charged only while they run. The server
// session gives each protocol state its own budget (one timer per state); the
// SMTP client uses one timer as the deadline of a reply.
//
// Time is read from the monotonic clock, so a change of the wall clock does
// not refill or drain a budget.
#include <ctime>
#include <memory>
#include <vector>

class CTimer {
 public:
  // A stopped timer with all fields 0.
  CTimer() = default;
  // Time left and time-out become the seconds given; the timer runs at once.
  explicit CTimer(int seconds);
  virtual ~CTimer() = default;

  // Time-out and time left become the seconds given; running or not is kept.
  void SetTimeout(int seconds);
  // Charges the time run since the last charge and returns the time left
  // (zero or negative once spent). A stopped timer starts counting here.
  int Update();
  // The stored time left, without charging.
  int GetLeft() const { return left_; }
  // Refills the full budget and starts counting from now.
  void Reset();
  // Stops counting; the time since the last charge is not subtracted.
  void Stop() { running_ = false; }
  // Starts counting from now; the time left does not change.
  void Start();
  bool IsRunning() const { return running_; }

 private:
  int left_ = 0;
  int timeout_ = 0;
  time_t start_ = 0;  // monotonic seconds of the last start or charge
  bool running_ = false;
};

// A fixed set of timers with one of them current.
class CTimerManager {
 public:
  explicit CTimerManager(unsigned count);
  virtual ~CTimerManager() = default;
  CTimerManager(const CTimerManager&) = delete;
  CTimerManager& operator=(const CTimerManager&) = delete;

  // Callers use 0 .. count - 1.
  CTimer* GetTimer(int index) { return timers_.at(static_cast<size_t>(index)).get(); }
  // Stops every timer without charging and starts the one given, which goes
  // on with what is left of its budget.
  void Activate(int index);
  // The current timer; nullptr before the first Activate.
  CTimer* Current();
  size_t Count() const { return timers_.size(); }

 private:
  std::vector<std::unique_ptr<CTimer>> timers_;
  int current_ = -1;
};
