#pragma once
// CEvent: an auto-reset event. Set releases exactly one waiter, and every
// successful wait consumes the signal. Timed waits measure against the
// monotonic clock of the installed Clock, so a wall-clock step never stalls
// or hurries them.
#include <pthread.h>
#include <semaphore.h>

#include "gateway/core/time_value.h"

class CEvent {
 public:
  explicit CEvent(bool initial_state = false);
  explicit CEvent(int initial_state) : CEvent(initial_state != 0) {}
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  // Sets the flag and wakes one waiter; no change when already set.
  void Set();
  // Waits for the flag and clears it: true on success. A negative time waits
  // without limit, 0 polls; false when the time ran out.
  bool Wait(int milliseconds);

 private:
  friend int EventWaitFor(CEvent& event, const TimeValue& relative);
  friend int EventWaitUntil(CEvent& event, const TimeValue& deadline);
  friend int EventSleepUntil(CEvent& event, const TimeValue& deadline);
  // With the mutex held: 0 once the flag is set, ETIMEDOUT at the deadline.
  int WaitLocked(const TimeValue& deadline);

  pthread_cond_t condition_;
  pthread_mutex_t mutex_;
  bool flag_;
};

// Waits until the event's flag is set (0) or the time has passed (ETIMEDOUT);
// the flag is left as it is. Deadlines are on CurrentClock().MonotonicTime().
int EventWaitFor(CEvent& event, const TimeValue& relative);
int EventWaitUntil(CEvent& event, const TimeValue& deadline);
// Clears the flag, waits until it is set again or the deadline, and sets the
// flag again on a time-out; returns 0 or ETIMEDOUT.
int EventSleepUntil(CEvent& event, const TimeValue& deadline);
int EventSleepFor(CEvent& event, const TimeValue& relative);

// sem_clockwait on CLOCK_MONOTONIC (deadline on MonotonicNow()); 0 or the
// error (ETIMEDOUT). Interrupted waits are resumed.
int SemaphoreWaitUntil(sem_t* semaphore, const TimeValue& deadline);
int SemaphoreWaitFor(sem_t* semaphore, const TimeValue& relative);
