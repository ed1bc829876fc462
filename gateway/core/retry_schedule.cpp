// The table of retry waits by kind and the age rule that ends every wait.
#include "gateway/core/retry_schedule.h"

#include <algorithm>
#include <array>
#include <limits>

namespace {
// A wait's bound: seconds, or one of the configured back-offs.
constexpr time_t kMinimalBackoff = -1;
constexpr time_t kMaximalBackoff = -2;

enum class Growth {
  kFixed,     // the first wait every time
  kDoubling,  // twice the wait before, up to the longest
  kLinear,    // the first wait times the failures counted, up to the longest
};

// A failed analysis waits longest before its last try.
constexpr time_t kLongestAfterFailure =
    RetrySchedule::kAnalysisFailureStepSeconds * RetrySchedule::kAnalysisFailuresBeforeQuarantine;

struct WaitRow {
  RetryKind kind;
  time_t first;
  Growth growth;
  time_t longest;
};

// The one table of waits. A delivery starts at MinimalBackoffTime and
// doubles to MaximalBackoffTime; an analysis put off for a shortage tries
// again soon, since a shortage ends by itself; a failed analysis waits a
// little longer after each failure; a split that found no room backs off
// from seconds to a delivery's first wait, giving delivery time to free the
// disk; an owed report is tried again soon, as its making only waits for
// room.
constexpr std::array<WaitRow, 5> kWaits{{
    {RetryKind::kDelivery, kMinimalBackoff, Growth::kDoubling, kMaximalBackoff},
    {RetryKind::kAnalysisPutOff, RetrySchedule::kAnalysisPutOffSeconds, Growth::kFixed,
     RetrySchedule::kAnalysisPutOffSeconds},
    {RetryKind::kAnalysisFailed, RetrySchedule::kAnalysisFailureStepSeconds, Growth::kLinear, kLongestAfterFailure},
    {RetryKind::kSplit, RetrySchedule::kSplitFirstSeconds, Growth::kDoubling, kMinimalBackoff},
    {RetryKind::kOwedReport, RetrySchedule::kOwedReportSeconds, Growth::kFixed, RetrySchedule::kOwedReportSeconds},
}};

const WaitRow& RowOf(RetryKind kind) {
  return *std::find_if(kWaits.begin(), kWaits.end(), [kind](const WaitRow& row) { return row.kind == kind; });
}
}  // namespace

time_t SaturatingAdd(time_t a, time_t b) {
  time_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<time_t>::max() : std::numeric_limits<time_t>::min();
}

time_t SaturatingSub(time_t a, time_t b) {
  time_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<time_t>::max() : std::numeric_limits<time_t>::min();
}

time_t RetrySchedule::Bound(time_t which) const {
  if (which == kMinimalBackoff) return std::min(minimal_, maximal_);
  if (which == kMaximalBackoff) return maximal_;
  return which;
}

time_t RetrySchedule::Wait(RetryKind kind, time_t previous, int failures) const {
  const WaitRow& row = RowOf(kind);
  const time_t first = Bound(row.first);
  // The split's doubling never stops below its own first wait.
  const time_t longest = std::max(Bound(row.longest), row.growth == Growth::kFixed ? 0 : first);
  switch (row.growth) {
    case Growth::kFixed:
      return first;
    case Growth::kDoubling:
      if (previous == 0) return first;
      return std::min(SaturatingAdd(previous, previous), longest);
    case Growth::kLinear:
      return first * std::clamp<time_t>(failures, 1, longest / first);
  }
  return first;
}

RetryVerdict RetrySchedule::Next(RetryKind kind, RetryTimes& times, time_t now, bool notice_sent, int failures) const {
  if (times.last == 0) {
    // The first wait of this run of waits; the age may have begun at an
    // earlier stage.
    if (times.first == 0) times.first = now;
    times.last = now;
    times.next = SaturatingAdd(now, Wait(kind, 0, failures));
  } else {
    const time_t previous = SaturatingSub(times.next, times.last);
    times.next = SaturatingAdd(now, Wait(kind, previous, failures));
    times.last = now;
  }
  return Age(times, notice_sent);
}

RetryVerdict RetrySchedule::Age(const RetryTimes& times, bool notice_sent) const {
  if (times.first == 0) return RetryVerdict::kLater;
  const time_t age = SaturatingSub(times.next, times.first);
  if (age > static_cast<time_t>(lifetime_days_) * 86400) return RetryVerdict::kExpired;
  if (age > kDelayNoticeAge && !notice_sent) return RetryVerdict::kDelayNotice;
  return RetryVerdict::kLater;
}

time_t RetrySchedule::LongestWait(RetryKind kind) const {
  const WaitRow& row = RowOf(kind);
  return std::max(Bound(row.first), Bound(row.longest));
}
