// An envelope left with owed reports alone on a full disk: its wait cannot
// be written into its file, yet it costs one attempt per wait, and the
// failure is said once.
#include "gateway/daemon/owed_report_waits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "common/testing/file_faults.h"
#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/tests/queue_test_support.h"

namespace {

// A small tmpfs mounted over a folder for the test's life (root only).
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& path) : path_(path) {
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Writes a file until the folder's file system has no room left.
  void Fill() const {
    const int fd = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
  }
  void Empty() const { unlink((path_ + "/filler").c_str()); }

 private:
  std::string path_;
  bool mounted_ = false;
};

// The disk is full for real (a small tmpfs, when the test runs as root) or
// as the fault library makes it look.
class OwedReportWaitsTest : public ::testing::TestWithParam<bool> {};

TEST_P(OwedReportWaitsTest, AFullDiskCostsOneAttemptPerWait) {
  const bool real_disk = GetParam();
  if (real_disk && geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  FakeClock clock;
  SetCurrentClock(&clock);
  TempFolder scratch;
  SmallTmpfs tmpfs(scratch.path());
  if (real_disk) {
    ASSERT_TRUE(tmpfs.mounted()) << strerror(errno);
  }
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
    std::optional<FileFaults> faults;
    if (real_disk) {
      tmpfs.Fill();
    } else {
      faults.emplace(kFaultOpenWrite | kFaultWrite, scratch.path() + "/env/*", ENOSPC);
    }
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
  tmpfs.Empty();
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

INSTANTIATE_TEST_SUITE_P(FullDisk, OwedReportWaitsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SmallTmpfs" : "InjectedFaults"; });

}  // namespace
