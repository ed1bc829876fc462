// A repeated failure is logged when its run starts, then as counts: once a
// minute while it lasts and once when it is over.
#include "gateway/core/failure_run_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "gateway/core/tests/support/fake_clock.h"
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
  const std::string other = "SPLIT: Cannot change envelope state: No space left on device";
  for (int i = 0; i < 1000; ++i) log_.Failed(full, "ID" + std::to_string(i) + ": " + full + ".");
  EXPECT_EQ(Lines(), std::vector<std::string>{"ID0: " + full + "."});

  // While the run lasts, its count once a minute.
  clock_.Advance(59);
  log_.Failed(full, "x");
  clock_.Advance(1);
  log_.Failed(full, "x");
  EXPECT_EQ(Lines(), std::vector<std::string>{full + " (repeated 1001 times)."});

  // Another failure runs beside it: one cause fails different steps, and
  // taking turns starts no new runs.
  for (int i = 0; i < 10; ++i) {
    log_.Failed(full, "again");
    log_.Failed(other, "ID: " + other + ".");
  }
  EXPECT_EQ(Lines(), std::vector<std::string>{"ID: " + other + "."});
  EXPECT_EQ(log_.Held(), 19u);

  // A minute without the failure ends its run with the count; a run with
  // nothing held ends without a line.
  clock_.Advance(59);
  log_.Tick();
  EXPECT_TRUE(Lines().empty());
  clock_.Advance(1);
  log_.Tick();
  EXPECT_EQ(Lines(), (std::vector<std::string>{other + " (repeated 9 times).", full + " (repeated 10 times)."}));
  log_.Failed(full, "ID2: " + full + ".");
  clock_.Advance(60);
  log_.Tick();
  EXPECT_EQ(Lines(), std::vector<std::string>{"ID2: " + full + "."});
}
}  // namespace
