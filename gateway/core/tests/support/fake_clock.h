// The tests' manual clock: installed with SetCurrentClock, it stands still
// until the test moves it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "gateway/core/clock.h"

// A manual clock for tests. Threads may read it while the test advances it;
// it counts the reads of its monotonic time, so that a test can wait until a
// waiter has taken its deadline, or looked at the clock again since an
// advance, instead of sleeping for a guess.
class FakeClock : public Clock {
 public:
  explicit FakeClock(time_t now = 1'000'000'000) : now_(now), base_(now) {}
  time_t Now() const override { return now_.load(); }
  // Counted once read: a test that sees the count grow after an advance
  // knows the reader has the advanced time.
  int64_t MonotonicMs() const override {
    const int64_t ms = mono_ms_.load();
    ++monotonic_reads_;
    return ms;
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
