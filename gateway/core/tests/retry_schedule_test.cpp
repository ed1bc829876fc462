// The one retry schedule: each kind's waits, and the age rule that ends
// every kind's waits alike.
#include "gateway/core/retry_schedule.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

// Each kind's waits one after the other, as the stages ask for them.
TEST(RetryScheduleTest, EachKindWaitsAsItsRowSays) {
  struct Case {
    RetryKind kind;
    std::vector<time_t> waits;
  };
  // MinimalBackoffTime 600, MaximalBackoffTime 3000.
  const RetrySchedule schedule(600, 3000, 5);
  const Case cases[] = {
      {RetryKind::kDelivery, {600, 1200, 2400, 3000, 3000}},
      {RetryKind::kAnalysisPutOff, {30, 30, 30}},
      {RetryKind::kAnalysisFailed, {60, 120, 180, 180}},
      {RetryKind::kSplit, {15, 30, 60, 120, 240, 480, 600, 600}},
      {RetryKind::kOwedReport, {30, 30, 30}},
  };
  for (const Case& c : cases) {
    std::vector<time_t> waits;
    RetryTimes times;
    time_t now = 1000;
    for (size_t i = 0; i < c.waits.size(); ++i) {
      schedule.Next(c.kind, times, now, false, static_cast<int>(i + 1));
      waits.push_back(times.next - now);
      now = times.next;
    }
    EXPECT_EQ(waits, c.waits) << static_cast<int>(c.kind);
  }
  // A minimal back-off above the maximal one is the maximal one.
  EXPECT_EQ(RetrySchedule(5000, 600, 1).Wait(RetryKind::kDelivery, 0), 600);
}

// The age counts from the first wait of any kind: a message put off at its
// analysis and then at delivery is as old as its first put-off. Every kind
// meets the delay notice and the lifetime.
TEST(RetryScheduleTest, TheAgeOfEveryKindEndsInANoticeAndTheLifetime) {
  const RetrySchedule schedule(1800, 21600, 1);
  for (const RetryKind kind : {RetryKind::kDelivery, RetryKind::kAnalysisPutOff, RetryKind::kAnalysisFailed,
                               RetryKind::kSplit, RetryKind::kOwedReport}) {
    RetryTimes times;
    EXPECT_EQ(schedule.Next(kind, times, 1000, false), RetryVerdict::kLater);
    const time_t first = times.first;
    EXPECT_EQ(schedule.Next(kind, times, first + RetrySchedule::kDelayNoticeAge, false), RetryVerdict::kDelayNotice);
    EXPECT_EQ(schedule.Next(kind, times, first + RetrySchedule::kDelayNoticeAge, true), RetryVerdict::kLater);
    EXPECT_EQ(schedule.Next(kind, times, first + 86400, true), RetryVerdict::kExpired);
    EXPECT_EQ(times.first, first);
  }
  // A wait that ended (the stage went through) keeps the age: the next
  // stage's first wait starts from its own first delay.
  RetryTimes times{1000, 0, 0};
  EXPECT_EQ(schedule.Next(RetryKind::kDelivery, times, 90000, true), RetryVerdict::kExpired);
  EXPECT_EQ(times.next, 90000 + 1800);
  EXPECT_EQ(schedule.Age(RetryTimes{}, false), RetryVerdict::kLater);
}

// Times come from files: extreme values saturate instead of wrapping.
TEST(RetryScheduleTest, ExtremeStoredTimesSaturate) {
  const time_t max = std::numeric_limits<time_t>::max();
  const RetrySchedule schedule;
  RetryTimes times{1, max - 10, max};
  schedule.Next(RetryKind::kDelivery, times, max - 5, false);
  EXPECT_EQ(times.next, max);
  EXPECT_EQ(schedule.Age(times, false), RetryVerdict::kExpired);
}

}  // namespace
