// Countdown timers: running out, stopping, resetting, and the budget of a
// state not in use.
#include <gtest/gtest.h>

#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/smtp/timer.h"

namespace {

// Time moves only when a test calls Advance, so the expected seconds are exact and no test sleeps.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetCurrentClock(&clock_); }
  // The fake clock dies with the fixture, so the global pointer to it must be cleared first.
  void TearDown() override { SetCurrentClock(nullptr); }
  FakeClock clock_;
};

TEST_F(TimerTest, RunsOutAndGoesNegative) {
  CTimer timer(60);
  clock_.Advance(61);
  EXPECT_EQ(timer.Update(), -1);
  EXPECT_EQ(timer.GetLeft(), -1);
}

TEST_F(TimerTest, UpdateOnStoppedTimerChargesNothingAndStartsIt) {
  CTimer timer;
  timer.SetTimeout(30);
  clock_.Advance(10);
  // The 10 seconds passed while the timer was stopped, so the full 30 remain; counting starts at
  // this call.
  EXPECT_EQ(timer.Update(), 30);
  clock_.Advance(5);
  EXPECT_EQ(timer.Update(), 25);
}

TEST_F(TimerTest, StopDoesNotChargeTheUnchargedTime) {
  CTimer timer(30);
  clock_.Advance(10);
  timer.Stop();
  clock_.Advance(10);
  // No Update came before Stop, so the first 10 seconds were never charged, nor were the 10 spent
  // stopped.
  EXPECT_EQ(timer.GetLeft(), 30);
  timer.Start();
  clock_.Advance(4);
  EXPECT_EQ(timer.Update(), 26);
}

TEST_F(TimerTest, ResetRestoresFullBudgetFromNegative) {
  CTimer timer(5);
  clock_.Advance(9);
  EXPECT_EQ(timer.Update(), -4);
  timer.Reset();
  EXPECT_EQ(timer.GetLeft(), 5);
  clock_.Advance(2);
  EXPECT_EQ(timer.Update(), 3);
}

TEST_F(TimerTest, ManagerKeepsBudgetOfInactiveState) {
  CTimerManager manager(6);
  for (int i = 0; i < 6; ++i) manager.GetTimer(i)->SetTimeout(100);
  EXPECT_EQ(manager.Current(), nullptr);
  manager.Activate(0);
  clock_.Advance(3);
  EXPECT_EQ(manager.Current()->Update(), 97);
  manager.Activate(1);
  clock_.Advance(10);
  EXPECT_EQ(manager.Current()->Update(), 90);
  manager.Activate(0);
  EXPECT_EQ(manager.Current(), manager.GetTimer(0));
  clock_.Advance(1);
  // Timer 0 resumes from 97 and pays only for the last second; the 10 seconds in state 1 were
  // charged to timer 1.
  EXPECT_EQ(manager.Current()->Update(), 96);
  EXPECT_EQ(manager.GetTimer(1)->GetLeft(), 90);
}

}  // namespace
