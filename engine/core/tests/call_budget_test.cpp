// The call budget: an interrupt reaches the running call only, and is never
// lost.
#include "engine/core/runtime/call_budget.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// Spends this thread's CPU time until `done` or `seconds` have passed.
template <typename Done>
void Spin(double seconds, Done done) {
  const double end = ThreadCpuSeconds() + seconds;
  while (!done() && ThreadCpuSeconds() < end) {
  }
}

// An interrupt that was meant for a call that has ended (it came from
// another thread just as that call returned) neither ends the next call nor
// takes its deadline away, though it sets the timer off at once.
TEST(CallBudget, LateInterruptOfAnEndedCallLeavesTheNextCallAlone) {
  guest::CallBudget budget;
  ASSERT_TRUE(budget.start(10s));
  const uint64_t first = budget.current_call();
  EXPECT_NE(first, 0u);
  budget.stop();
  EXPECT_EQ(budget.current_call(), 0u);

  ASSERT_TRUE(budget.start(10s));
  EXPECT_NE(budget.current_call(), first);
  budget.interrupt(first);
  Spin(0.05, [&] { return budget.interrupted() || budget.spent(); });
  EXPECT_FALSE(budget.interrupted());
  EXPECT_FALSE(budget.spent());
  budget.stop();

  ASSERT_TRUE(budget.start(30ms));
  const uint64_t third = budget.current_call();
  budget.interrupt(first);
  Spin(5.0, [&] { return budget.spent(); });
  EXPECT_TRUE(budget.spent()) << "the deadline of the running call still holds";
  EXPECT_FALSE(budget.interrupted());
  budget.stop();

  // A late interrupt after the end of every call: the timer it set off is
  // ignored, and the next call starts clean.
  budget.interrupt(third);
  Spin(0.02, [] { return false; });
  ASSERT_TRUE(budget.start(10s));
  Spin(0.02, [&] { return budget.interrupted() || budget.spent(); });
  EXPECT_FALSE(budget.interrupted());
  EXPECT_FALSE(budget.spent());
  budget.stop();
}

// An interrupt of the running call is not undone by a late one of an
// earlier call, and one from another thread while no call runs is dropped.
TEST(CallBudget, InterruptOfTheRunningCallIsNeverLost) {
  guest::CallBudget budget;
  ASSERT_TRUE(budget.start(10s));
  const uint64_t first = budget.current_call();
  budget.stop();
  std::thread([&] { budget.interrupt(); }).join();

  ASSERT_TRUE(budget.start(10s));
  EXPECT_FALSE(budget.interrupted()) << "an interrupt while no call ran";
  std::thread([&] { budget.interrupt(); }).join();
  budget.interrupt(first);
  EXPECT_TRUE(budget.interrupted());
  EXPECT_FALSE(budget.spent());
  budget.stop();
  EXPECT_TRUE(budget.interrupted()) << "the flag stays until the next call";
}

}  // namespace
