// An envelope left with owed reports alone on a full disk: its wait cannot
// be written into its file, yet it costs one attempt per wait, and the
// failure is said once.
#include "gateway/daemon/owed_report_waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "common/testing/file_faults.h"
#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/tests/queue_test_support.h"

namespace {

TEST(OwedReportWaitsTest, AFullDiskCostsOneAttemptPerWait) {
  FakeClock clock;
  SetCurrentClock(&clock);
  TempFolder scratch;
  CQueue queue;
  ASSERT_TRUE(queue.Open(scratch.path()));
  auto envelope = queue.CreateEnvelope();
  envelope->SetSender("sender@x.test");
  envelope->OwedReports().push_back({"gone@y.test", "", kDsnFailed, "5.1.1", "550 User unknown", "mx.y.test"});
  queue.NewDataWriter().CommitTo(*envelope);
  ASSERT_TRUE(MoveByStep(queue, *envelope, esToSend));
  TakeLogLines();

  OwedReportWaits waits;
  int attempts = 0;
  {
    FileFaults faults(kFaultOpenWrite | kFaultWrite, scratch.path() + "/env/*", ENOSPC);
    // A pass a second for two minutes, as the Send manager's passes come.
    for (int second = 0; second < 120; ++second, clock.Advance(1)) {
      std::vector<CEnvelope> due;
      ASSERT_TRUE(queue.Scan(esToSend, 0, due, [&](const std::string& id) { return waits.Waiting(id); }));
      for (CEnvelope& owing : due) {
        ++attempts;
        waits.PutOff(queue, owing);
      }
    }
  }
  EXPECT_EQ(attempts, 120 / RetrySchedule::kOwedReportSeconds);
  const std::vector<std::string> lines = TakeLogLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("cannot be stored") != std::string::npos; }),
            1);

  // With room again the wait goes into the file and memory forgets it.
  std::vector<CEnvelope> due;
  ASSERT_TRUE(queue.Scan(esToSend, 0, due, [&](const std::string& id) { return waits.Waiting(id); }));
  ASSERT_EQ(due.size(), 1u);
  waits.PutOff(queue, due[0]);
  EXPECT_FALSE(waits.Waiting(due[0].GetId()));
  due.clear();
  ASSERT_TRUE(queue.Scan(esToSend, 0, due));
  EXPECT_TRUE(due.empty());
  SetCurrentClock(nullptr);
}

}  // namespace
