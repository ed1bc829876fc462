// CEvent's auto-reset signal over a mutex and a condition variable.
#include "gateway/core/event.h"

#include <cerrno>

#include "gateway/core/clock.h"
#include "gateway/core/mutex.h"

// The condition variable is created with default attributes; timed waits reach it through
// Clock::WaitOnce, while an unlimited Wait uses pthread_cond_wait directly.
CEvent::CEvent(bool initial_state) : flag_(initial_state) {
  InitPlainMutex(&mutex_);
  pthread_cond_init(&condition_, nullptr);
}

CEvent::~CEvent() {
  pthread_cond_destroy(&condition_);
  pthread_mutex_destroy(&mutex_);
}

void CEvent::Set() {
  PthreadLock guard(&mutex_);
  // Signals do not add up: two calls before a Wait leave one set flag, which lets a single Wait
  // through.
  if (flag_) return;
  flag_ = true;
  pthread_cond_signal(&condition_);
}

int CEvent::WaitLocked(const TimeValue& deadline) {
  const Clock& clock = CurrentClock();
  // The loop covers spurious wake-ups and a flag that another waiter cleared first.
  while (!flag_) {
    // The flag is read again after a time-out because Set may have run before this thread got the
    // mutex back; such a signal counts as success.
    if (clock.WaitOnce(&condition_, &mutex_, deadline) == ETIMEDOUT) return flag_ ? 0 : ETIMEDOUT;
  }
  return 0;
}

bool CEvent::Wait(int milliseconds) {
  // The deadline is taken before the lock so that time spent waiting for the
  // mutex counts against the time-out.
  const TimeValue deadline = CurrentClock().MonotonicTime() + TimeValue::FromMs(milliseconds < 0 ? 0 : milliseconds);
  PthreadLock guard(&mutex_);
  if (milliseconds < 0) {
    while (!flag_) pthread_cond_wait(&condition_, &mutex_);
  } else if (WaitLocked(deadline) != 0) {
    return false;
  }
  flag_ = false;
  return true;
}

int EventWaitUntil(CEvent& event, const TimeValue& deadline) {
  PthreadLock guard(&event.mutex_);
  return event.WaitLocked(deadline);
}

int EventWaitFor(CEvent& event, const TimeValue& relative) {
  return EventWaitUntil(event, CurrentClock().MonotonicTime() + relative);
}

int EventSleepUntil(CEvent& event, const TimeValue& deadline) {
  PthreadLock guard(&event.mutex_);
  // Drops an earlier signal, so that only a Set made after this point ends the sleep early.
  event.flag_ = false;
  const int result = event.WaitLocked(deadline);
  // The flag is thus set on either return, and a following Wait returns at once.
  if (result == ETIMEDOUT) event.flag_ = true;
  return result;
}

int EventSleepFor(CEvent& event, const TimeValue& relative) {
  return EventSleepUntil(event, CurrentClock().MonotonicTime() + relative);
}

int SemaphoreWaitUntil(sem_t* semaphore, const TimeValue& deadline) {
  const timespec until = deadline.ToTimespec();
  while (sem_clockwait(semaphore, CLOCK_MONOTONIC, &until) != 0) {
    // The deadline is absolute, so resuming after a signal handler does not lengthen the wait.
    if (errno != EINTR) return errno;
  }
  return 0;
}

int SemaphoreWaitFor(sem_t* semaphore, const TimeValue& relative) {
  return SemaphoreWaitUntil(semaphore, MonotonicNow() + relative);
}
