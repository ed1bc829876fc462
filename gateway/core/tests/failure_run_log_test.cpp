// A repeated failure is logged when its run starts, then as counts: once a
// minute while it lasts and once when it ends.
#include "gateway/core/failure_run_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "gateway/core/log_queue.h"

namespace {
class FailureRunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCurrentClock(&clock_);
    std::lock_guard guard(LogLock());
    LogQueue().clear();
  }
  void TearDown() override { SetCurrentClock(nullptr); }

  // The texts logged since the last call.
  std::vector<std::string> Lines() {
    std::lock_guard guard(LogLock());
    std::vector<std::string> lines;
    for (const LogRecord& r : LogQueue()) {
      EXPECT_EQ(r.level, kLogError);
      lines.push_back(r.text);
    }
    LogQueue().clear();
    return lines;
  }

  FakeClock clock_;
  FailureRunLog log_{kLogError, kLogChannelSession};
};

TEST_F(FailureRunLogTest, OneLineForARunThenCounts) {
  const std::string full = "SPLIT: Error copying data file: No space left on device";
  for (int i = 0; i < 1000; ++i) log_.Failed(full, "ID" + std::to_string(i) + ": " + full + ".");
  EXPECT_EQ(Lines(), std::vector<std::string>{"ID0: " + full + "."});

  clock_.Advance(61);
  log_.Failed(full, "ID1000: " + full + ".");
  EXPECT_EQ(Lines(), std::vector<std::string>{full + " (repeated 1000 times)."});

  // Another failure runs beside it: one cause often fails different steps,
  // and their turns must not start new runs.
  const std::string other = "SPLIT: Cannot change envelope state: No space left on device";
  for (int i = 0; i < 10; ++i) {
    log_.Failed(full, "again");
    log_.Failed(other, "ID: " + other + ".");
  }
  EXPECT_EQ(Lines(), std::vector<std::string>{"ID: " + other + "."});
  EXPECT_EQ(log_.Held(), 19u);

  // A success ends them all with their counts; one with nothing held logs
  // nothing.
  log_.Succeeded();
  log_.Succeeded();
  EXPECT_EQ(Lines(), (std::vector<std::string>{other + " (repeated 9 times).", full + " (repeated 10 times)."}));
  // After the end the same failure starts a new run.
  log_.Failed(full, "ID2: " + full + ".");
  EXPECT_EQ(Lines(), std::vector<std::string>{"ID2: " + full + "."});
}
}  // namespace
