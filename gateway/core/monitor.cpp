// The notices sent to the file-access monitor device, if there is one.
#include "gateway/core/monitor.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace {
constexpr const char* kMonitorDevice = "/dev/zummonitor";

// Gives the variadic ioctl the fixed signature that MonitorIoctl needs.
int SystemIoctl(int fd, unsigned long request) { return ioctl(fd, request); }

std::string& DevicePath() {
  // Built on first use, so it is ready even for a call made during static initialisation.
  static std::string path = kMonitorDevice;
  return path;
}

MonitorIoctl g_ioctl = SystemIoctl;
}  // namespace

void NotifyMonitor(unsigned long request) {
  // Close-on-exec keeps the descriptor out of a program that another thread starts meanwhile.
  const int fd = open(DevicePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  g_ioctl(fd, request);
  close(fd);
}

void SetMonitorDevicePath(const char* path) { DevicePath() = path ? path : kMonitorDevice; }

void SetMonitorIoctl(MonitorIoctl call) { g_ioctl = call ? call : SystemIoctl; }
