#include "gateway/core/clock.h"

#include <atomic>

namespace {
class SystemClock final : public Clock {
 public:
  time_t Now() const override { return time(nullptr); }
  int64_t MonotonicMs() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  }
};

const SystemClock kSystemClock;
std::atomic<const Clock*> g_clock{&kSystemClock};
}  // namespace

const Clock& CurrentClock() { return *g_clock.load(std::memory_order_acquire); }

void SetCurrentClock(const Clock* clock) {
  g_clock.store(clock ? clock : &kSystemClock, std::memory_order_release);
}
