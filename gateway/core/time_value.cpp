#include "gateway/core/time_value.h"

#include <cmath>

namespace {
constexpr long kNsPerSec = 1'000'000'000;

TimeValue Normalised(time_t sec, long long nsec) {
  sec += static_cast<time_t>(nsec / kNsPerSec);
  nsec %= kNsPerSec;
  if (nsec < 0) {
    nsec += kNsPerSec;
    --sec;
  }
  return {sec, static_cast<long>(nsec)};
}
}  // namespace

TimeValue TimeValue::FromMs(long long ms) {
  return Normalised(static_cast<time_t>(ms / 1000), (ms % 1000) * 1'000'000LL);
}

TimeValue operator+(const TimeValue& a, const TimeValue& b) {
  return Normalised(a.sec + b.sec, static_cast<long long>(a.nsec) + b.nsec);
}

TimeValue operator-(const TimeValue& a, const TimeValue& b) {
  if (a <= b) return {};
  return Normalised(a.sec - b.sec, static_cast<long long>(a.nsec) - b.nsec);
}

TimeValue& TimeValue::operator/=(unsigned n) {
  if (n == 0) return *this;
  const double quotient = (static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9) / n;
  double whole = 0;
  const double fraction = std::modf(quotient, &whole);
  *this = Normalised(static_cast<time_t>(whole), static_cast<long long>(fraction * 1e9 + 0.5));
  return *this;
}

TimeValue operator/(TimeValue a, unsigned n) { return a /= n; }

TimeValue MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}
