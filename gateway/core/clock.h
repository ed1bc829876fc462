#pragma once
// The daemon's sources of time. Production code asks these functions; tests
// install a manual clock of their own (tests/support/fake_clock.h) so that
// expiry, retry and time-out logic runs without sleeping. Timed event waits
// follow the installed clock too: under a manual clock a wait ends when the
// test advances it past its deadline.
#include <pthread.h>

#include <cstdint>
#include <ctime>

#include "gateway/core/time_value.h"

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock seconds, as time(nullptr).
  virtual time_t Now() const = 0;
  // Milliseconds of CLOCK_MONOTONIC: only differences mean anything.
  virtual int64_t MonotonicMs() const = 0;
  // The monotonic time that timed waits measure their deadlines against.
  virtual TimeValue MonotonicTime() const { return TimeValue::FromMs(MonotonicMs()); }
  // One wait on cond with mutex held: ETIMEDOUT once MonotonicTime() has
  // reached the deadline, else 0 after a wake-up, which may be spurious (the
  // caller re-checks its predicate). The default waits in short real slices
  // and so works for a clock that does not follow real time.
  virtual int WaitOnce(pthread_cond_t* cond, pthread_mutex_t* mutex, const TimeValue& deadline) const;
};

// The clock in force: the system clock unless a test installed another.
const Clock& CurrentClock();
// Installs a clock (nullptr restores the system clock). Not thread-safe:
// call before the threads that read the clock exist.
void SetCurrentClock(const Clock* clock);

inline time_t NowTime() { return CurrentClock().Now(); }
inline int64_t NowMonotonicMs() { return CurrentClock().MonotonicMs(); }
// Wall-clock seconds that never go back: they follow the wall clock forward,
// and the monotonic clock while the wall clock stands behind where it was
// (set back). Times that are stored as wall-clock seconds but measure waits
// (the queue's retry times) use it, so that a clock set back does not put
// off what waits by the jump.
time_t NowSteadyTime();
