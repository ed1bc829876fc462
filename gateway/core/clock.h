#pragma once
// The daemon's sources of time. Production code asks these functions; tests
// install a FakeClock so that expiry, retry and time-out logic runs without
// sleeping.
#include <cstdint>
#include <ctime>

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock seconds, as time(nullptr).
  virtual time_t Now() const = 0;
  // Milliseconds of CLOCK_MONOTONIC: only differences mean anything.
  virtual int64_t MonotonicMs() const = 0;
};

// The clock in force: the system clock unless a test installed another.
const Clock& CurrentClock();
// Installs a clock (nullptr restores the system clock). Not thread-safe:
// call before the threads that read the clock exist.
void SetCurrentClock(const Clock* clock);

inline time_t NowTime() { return CurrentClock().Now(); }
inline int64_t NowMonotonicMs() { return CurrentClock().MonotonicMs(); }

// A manual clock for tests.
class FakeClock : public Clock {
 public:
  explicit FakeClock(time_t now = 1'000'000'000) : now_(now) {}
  time_t Now() const override { return now_; }
  int64_t MonotonicMs() const override { return mono_ms_; }
  void Advance(time_t seconds) {
    now_ += seconds;
    mono_ms_ += static_cast<int64_t>(seconds) * 1000;
  }
  void AdvanceMs(int64_t ms) { mono_ms_ += ms; now_ = base_ + static_cast<time_t>(mono_ms_ / 1000); }
  void Set(time_t now) { now_ = now; base_ = now - static_cast<time_t>(mono_ms_ / 1000); }

 private:
  time_t now_;
  time_t base_ = now_;
  int64_t mono_ms_ = 0;
};
