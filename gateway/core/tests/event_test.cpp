// Events and semaphores: one signal per wait, and timed waits on the
// monotonic clock, real or fake.
#include "gateway/core/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "gateway/core/tests/support/fake_clock.h"

namespace {
int64_t RealMs() {
  const TimeValue now = MonotonicNow();
  return static_cast<int64_t>(now.sec) * 1000 + now.nsec / 1'000'000;
}

// Installs a FakeClock for one test.
class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCurrentClock(&clock_); }
  void TearDown() override { SetCurrentClock(nullptr); }
  FakeClock clock_;
};
}  // namespace

TEST(Event, SuccessfulPollConsumesTheSignal) {
  CEvent event;
  EXPECT_FALSE(event.Wait(0));
  event.Set();
  event.Set();  // a second set before the wait releases only one wait
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
  CEvent initially_set(1);
  EXPECT_TRUE(initially_set.Wait(0));
}

TEST(Event, SetWakesExactlyOneOfSeveralWaiters) {
  CEvent event;
  std::atomic<int> woken{0};
  std::thread a([&] { woken += event.Wait(-1); });
  std::thread b([&] { woken += event.Wait(-1); });
  event.Set();
  for (int i = 0; i < 2000 && woken == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woken, 1);
  event.Set();
  a.join();
  b.join();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(event.Wait(0));
}

TEST(Event, TimedWaitTimesOutOnTheMonotonicClock) {
  CEvent event;
  const int64_t start = RealMs();
  EXPECT_FALSE(event.Wait(60));
  EXPECT_GE(RealMs() - start, 60);
}

TEST(Event, TimedWaitSucceedsWhenSetInTime) {
  CEvent event;
  std::thread setter([&] { event.Set(); });
  EXPECT_TRUE(event.Wait(10'000));
  setter.join();
  EXPECT_FALSE(event.Wait(0));
}

TEST_F(FakeClockTest, TimedWaitEndsWhenTheFakeClockPassesItsDeadline) {
  CEvent event;
  std::atomic<int> result{-1};
  // Each step waits until the waiter has read the clock (a bounded wait on
  // that condition, never a guessed sleep): once for its deadline, then
  // twice after an advance, so that one read surely saw the new time.
  const auto waiter_reads_after = [&](uint64_t reads) {
    for (int i = 0; i < 20'000 && clock_.MonotonicReads() < reads && result == -1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread waiter([&] { result = event.Wait(1500); });
  waiter_reads_after(1);
  clock_.AdvanceMs(1499);
  waiter_reads_after(clock_.MonotonicReads() + 2);
  EXPECT_EQ(result, -1) << "the wait ended before its time";
  clock_.AdvanceMs(1);
  for (int i = 0; i < 20'000 && result == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (result == -1) event.Set();  // never leave the waiter behind
  waiter.join();
  EXPECT_EQ(result, 0);
}

TEST(Event, EventWaitForLeavesTheFlag) {
  CEvent event;
  EXPECT_EQ(EventWaitFor(event, TimeValue{}), ETIMEDOUT);
  event.Set();
  EXPECT_EQ(EventWaitFor(event, TimeValue{}), 0);
  EXPECT_EQ(EventWaitFor(event, TimeValue{}), 0);  // not consumed
  EXPECT_TRUE(event.Wait(0));
}

TEST(Event, EventSleepSetsTheFlagAgainOnTimeOut) {
  CEvent event(true);
  EXPECT_EQ(EventSleepFor(event, TimeValue::FromMs(5)), ETIMEDOUT);
  EXPECT_TRUE(event.Wait(0));
}

TEST(Event, SemaphoreWaitTimesOutAndSucceeds) {
  sem_t semaphore;
  sem_init(&semaphore, 0, 0);
  EXPECT_EQ(SemaphoreWaitFor(&semaphore, TimeValue::FromMs(5)), ETIMEDOUT);
  sem_post(&semaphore);
  EXPECT_EQ(SemaphoreWaitFor(&semaphore, TimeValue::FromMs(5)), 0);
  sem_destroy(&semaphore);
}

TEST(TimeValueArithmetic, AddsAndSubtracts) {
  const TimeValue s1_9{1, 900'000'000}, s0_2{0, 200'000'000};
  EXPECT_EQ(s1_9 + s0_2, (TimeValue{2, 100'000'000}));
  EXPECT_EQ((TimeValue{2, 100'000'000}) - s0_2, s1_9);
  EXPECT_EQ((TimeValue{0, 500'000'000} - TimeValue{2, 0}), TimeValue{});
  EXPECT_LT(s0_2, s1_9);
  EXPECT_GE(s1_9, s1_9);
  EXPECT_EQ(TimeValue::FromMs(1500), (TimeValue{1, 500'000'000}));
}
