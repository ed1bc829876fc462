#pragma once
// Seconds and nanoseconds, the time unit of the thread layer's waits and
// sleeps. Values are kept normalised: 0 <= nsec < 1'000'000'000.
#include <compare>
#include <ctime>

struct TimeValue {
  time_t sec = 0;
  long nsec = 0;

  static TimeValue FromMs(long long ms);
  timespec ToTimespec() const { return {sec, nsec}; }

  friend auto operator<=>(const TimeValue&, const TimeValue&) = default;
  friend bool operator==(const TimeValue&, const TimeValue&) = default;
};

TimeValue operator+(const TimeValue& a, const TimeValue& b);
// The difference, never below zero.
TimeValue operator-(const TimeValue& a, const TimeValue& b);

// CLOCK_MONOTONIC now: the base of absolute deadlines of the timed waits.
TimeValue MonotonicNow();
