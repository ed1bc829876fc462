// TimeValue arithmetic and the monotonic clock reading.
#include "gateway/core/time_value.h"

namespace {
constexpr long kNsPerSec = 1'000'000'000;

TimeValue Normalised(time_t sec, long long nsec) {
  sec += static_cast<time_t>(nsec / kNsPerSec);
  nsec %= kNsPerSec;
  if (nsec < 0) {
    // The % above keeps the sign, so a negative rest borrows one second: 2 s and -300'000'000 ns
    // become 1 s and 700'000'000 ns.
    nsec += kNsPerSec;
    --sec;
  }
  return {sec, static_cast<long>(nsec)};
}
}  // namespace

TimeValue TimeValue::FromMs(long long ms) {
  // Both parts carry the sign: -1500 ms gives -1 s and -500'000'000 ns, normalised to -2 s and
  // 500'000'000 ns.
  return Normalised(static_cast<time_t>(ms / 1000), (ms % 1000) * 1'000'000LL);
}

TimeValue operator+(const TimeValue& a, const TimeValue& b) {
  return Normalised(a.sec + b.sec, static_cast<long long>(a.nsec) + b.nsec);
}

TimeValue operator-(const TimeValue& a, const TimeValue& b) {
  if (a <= b) return {};
  return Normalised(a.sec - b.sec, static_cast<long long>(a.nsec) - b.nsec);
}

TimeValue MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}
