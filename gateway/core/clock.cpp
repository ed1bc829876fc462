// The system clock, the slot that holds the clock in force, and a wall time
// read through the monotonic clock so that it never steps back.
#include "gateway/core/clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {
// How long one real wait lasts while a clock that does not follow real time
// is in force: short enough that a test's Advance ends waits at once.
constexpr long kPollSliceNs = 2'000'000;

class SystemClock final : public Clock {
 public:
  time_t Now() const override { return time(nullptr); }
  int64_t MonotonicMs() const override {
    const TimeValue now = MonotonicNow();
    return static_cast<int64_t>(now.sec) * 1000 + now.nsec / 1'000'000;
  }
  TimeValue MonotonicTime() const override { return MonotonicNow(); }
  int WaitOnce(pthread_cond_t* cond, pthread_mutex_t* mutex, const TimeValue& deadline) const override {
    // A poll (a deadline already gone) only looks at the flag: the wait
    // would be a system call that can only time out.
    if (MonotonicNow() >= deadline) return ETIMEDOUT;
    const timespec until = deadline.ToTimespec();
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &until) == ETIMEDOUT ? ETIMEDOUT : 0;
  }
};

const SystemClock kSystemClock;
std::atomic<const Clock*> g_clock{&kSystemClock};
// The largest lead of the wall clock over the monotonic one seen so far, in
// milliseconds; kept for the clock in force.
constexpr int64_t kNoLead = INT64_MIN;
std::atomic<int64_t> g_wall_lead_ms{kNoLead};
}  // namespace

time_t NowSteadyTime() {
  const Clock& clock = CurrentClock();
  const int64_t mono_ms = clock.MonotonicMs();
  const int64_t lead_ms = static_cast<int64_t>(clock.Now()) * 1000 - mono_ms;
  int64_t largest = g_wall_lead_ms.load(std::memory_order_relaxed);
  while (lead_ms > largest && !g_wall_lead_ms.compare_exchange_weak(largest, lead_ms, std::memory_order_relaxed)) {
  }
  return static_cast<time_t>((mono_ms + std::max(largest, lead_ms)) / 1000);
}

int Clock::WaitOnce(pthread_cond_t* cond, pthread_mutex_t* mutex, const TimeValue& deadline) const {
  if (MonotonicTime() >= deadline) return ETIMEDOUT;
  const timespec slice = (MonotonicNow() + TimeValue{0, kPollSliceNs}).ToTimespec();
  pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &slice);
  return MonotonicTime() >= deadline ? ETIMEDOUT : 0;
}

const Clock& CurrentClock() { return *g_clock.load(std::memory_order_acquire); }

void SetCurrentClock(const Clock* clock) {
  g_clock.store(clock ? clock : &kSystemClock, std::memory_order_release);
  g_wall_lead_ms.store(kNoLead, std::memory_order_relaxed);
}
