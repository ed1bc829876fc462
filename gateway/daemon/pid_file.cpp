#include "gateway/daemon/pid_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "gateway/daemon/privileged_helper.h"
#include "gateway/daemon/process_owner.h"
#include "gateway/daemon/startup_settings.h"
#include "gateway/core/strings.h"

int& DaemonPid() {
  static int pid = 0;
  return pid;
}

int WritePidFile() {
  const StartupSettings& settings = Startup();
  if (SwitchToRealIds() != 0) return -1;
  errno = 0;
  const int fd = open(settings.pid_file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  int result = fd < 0 ? -1 : 0;
  if (fd >= 0) {
    DaemonPid() = getpid();
    const std::string text = std::to_string(DaemonPid());
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) result = -1;
    if (close(fd) != 0) result = -1;
  }
  if (SwitchToOwnerIds() != 0) return -1;
  return result;
}

int RemovePidFile() {
  // After the start the daemon has no root to remove a file from a folder of
  // root's: the helper that kept it does.
  if (PrivilegedHelperRunning()) return RemovePidFileThroughHelper(Startup().pid_file) == 0 || errno == ENOENT ? 0 : -1;
  const int result = SwitchToRealIds();
  unlink(Startup().pid_file.c_str());
  return result;
}

void WriteToTracePath(const char* text, bool truncate) {
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  const int fd = open(Startup().trace_file.c_str(), flags, 0666);
  if (fd < 0) return;
  const std::string line(text);
  [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
  close(fd);
}

void RemovePidFileAtExit() {
  const StartupSettings& settings = Startup();
  if (settings.no_pid_file || RemovePidFile() == 0) return;
  const std::string text = FormatString("Cannot remove pid file \"%s\".\n", settings.pid_file.c_str());
  if (settings.no_daemon) {
    std::fputs(text.c_str(), stderr);
  } else {
    WriteToTracePath(text.c_str(), false);
  }
}
