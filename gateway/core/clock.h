#pragma once
// The daemon's sources of time. Production code asks these functions; tests
// install a FakeClock so that expiry, retry and time-out logic runs without
// sleeping. Timed event waits follow the installed clock too: under a
// FakeClock a wait ends when the test advances the clock past its deadline.
#include <pthread.h>

#include <atomic>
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

// A manual clock for tests. Threads may read it while the test advances it;
// it counts the reads of its monotonic time, so that a test can wait until a
// waiter has taken its deadline, or looked at the clock again since an
// advance, instead of sleeping for a guess.
class FakeClock : public Clock {
 public:
  explicit FakeClock(time_t now = 1'000'000'000) : now_(now), base_(now) {}
  time_t Now() const override { return now_.load(); }
  int64_t MonotonicMs() const override {
    ++monotonic_reads_;
    return mono_ms_.load();
  }
  uint64_t MonotonicReads() const { return monotonic_reads_.load(); }
  void Advance(time_t seconds) {
    now_ += seconds;
    mono_ms_ += static_cast<int64_t>(seconds) * 1000;
  }
  void AdvanceMs(int64_t ms) {
    mono_ms_ += ms;
    now_ = base_.load() + static_cast<time_t>(mono_ms_.load() / 1000);
  }
  void Set(time_t now) {
    now_ = now;
    base_ = now - static_cast<time_t>(mono_ms_.load() / 1000);
  }

 private:
  std::atomic<time_t> now_;
  std::atomic<time_t> base_;
  std::atomic<int64_t> mono_ms_{0};
  mutable std::atomic<uint64_t> monotonic_reads_{0};
};
