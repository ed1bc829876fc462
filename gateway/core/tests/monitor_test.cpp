// The monitor device: requests go to it when it exists, and its absence is
// no error.
#include "gateway/core/monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace {
std::vector<unsigned long> g_requests;

int RecordIoctl(int fd, unsigned long request) {
  if (fcntl(fd, F_GETFD) == -1) return -1;  // only count requests on an open device
  g_requests.push_back(request);
  return -1;  // the result is never looked at
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_requests.clear();
    SetMonitorIoctl(RecordIoctl);
  }
  void TearDown() override {
    SetMonitorIoctl(nullptr);
    SetMonitorDevicePath(nullptr);
  }
};
}  // namespace

TEST_F(MonitorTest, MissingDeviceIsSkippedSilently) {
  SetMonitorDevicePath("/nonexistent/zummonitor");
  NotifyMonitor(kMonitorProcessStart);
  EXPECT_TRUE(g_requests.empty());
}

TEST_F(MonitorTest, PresentDeviceReceivesEachRequest) {
  char path[] = "/tmp/core-monitor-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  SetMonitorDevicePath(path);
  NotifyMonitor(kMonitorProcessStart);
  NotifyMonitor(kMonitorServerStart);
  EXPECT_EQ(g_requests, (std::vector<unsigned long>{16, 17}));

  // The real ioctl on something that is no monitor fails and changes nothing.
  SetMonitorIoctl(nullptr);
  NotifyMonitor(kMonitorProcessStart);
  unlink(path);
}
