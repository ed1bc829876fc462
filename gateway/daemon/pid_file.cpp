#include "gateway/daemon/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "common/file_open.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "gateway/core/clock.h"
#include "gateway/queue/durable_file.h"

#include "gateway/daemon/privileged_helper.h"
#include "gateway/daemon/process_owner.h"
#include "gateway/daemon/startup_settings.h"
#include "gateway/core/strings.h"

namespace {
// A file another start is writing holds no pid for a moment: it is looked at
// again for this long before it counts as stale.
constexpr int64_t kEmptyFileWaitMs = 1000;
constexpr auto kEmptyFileRetry = std::chrono::milliseconds(10);
// Pids are decimal and small; anything longer is no pid.
constexpr size_t kMaxPidText = 32;

// The descriptor of the pid file this process wrote, locked while it runs.
UniqueFd& PidFileLock() {
  static UniqueFd lock;
  return lock;
}

// The name a process runs under ("comm"); empty when it cannot be read.
std::string ProcessName(const std::string& pid) {
  std::string name;
  if (!ReadWholeFile("/proc/" + pid + "/comm", name)) return {};
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// A process that ended and waits for its parent to collect it holds
// nothing any more, though its pid is still taken.
bool Ended(const std::string& pid) {
  std::string stat;
  if (!ReadWholeFile("/proc/" + pid + "/stat", stat)) return false;
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.compare(name_end, 3, ") Z") == 0;
}

// The pid the text holds (decimal, blanks around it allowed), or 0.
pid_t ParsePid(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return 0;
  text = text.substr(begin, text.find_last_not_of(" \t\r\n") + 1 - begin);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return error == std::errc() && end == text.data() + text.size() && pid > 0 ? pid : 0;
}

// Why the process the file names is not a running vestra, or empty when it
// is one (or cannot be told from one: then it is taken for one).
std::string WhyNotRunning(pid_t pid) {
  if (pid == 0) return "it names no process";
  const std::string number = std::to_string(pid);
  // A pid of a container's earlier run may be this process's own now.
  if (pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH) || Ended(number)) {
    return "process " + number + " is not running";
  }
  const std::string theirs = ProcessName(number);
  if (theirs.empty() && errno == ENOENT) return "process " + number + " is not running";
  const std::string ours = ProcessName("self");
  if (theirs.empty() || ours.empty() || theirs == ours) return {};
  return "process " + number + " is not a vestra";
}

// Whether the open file is still the one under the path.
bool StillNamed(int fd, const std::string& path) {
  struct stat open_file, named;
  return fstat(fd, &open_file) == 0 && lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

PidFileState InspectPidFile(const std::string& path, std::string& why) {
  const int64_t deadline = NowMonotonicMs() + kEmptyFileWaitMs;
  for (;;) {
    const UniqueFd file = OpenFile(path, O_RDONLY);
    if (!file.ok()) return errno == ENOENT ? PidFileState::kNone : PidFileState::kUnusable;
    // The daemon that wrote it holds it locked until it ends.
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) return PidFileState::kRunning;
    char text[kMaxPidText];
    const ssize_t got = ReadSome(file.get(), text, sizeof text);
    if (got < 0) return PidFileState::kUnusable;
    // Empty: another start may have just made it and not locked it yet.
    if (got == 0 && NowMonotonicMs() < deadline) {
      std::this_thread::sleep_for(kEmptyFileRetry);
      continue;
    }
    why = WhyNotRunning(got == static_cast<ssize_t>(sizeof text) ? 0 : ParsePid({text, static_cast<size_t>(got)}));
    if (why.empty()) return PidFileState::kRunning;
    // Only the file looked at goes, under its lock: a start beside this one
    // may have put its own in its place meanwhile.
    if (!StillNamed(file.get(), path) || unlink(path.c_str()) != 0) return PidFileState::kUnusable;
    return PidFileState::kRemoved;
  }
}
}  // namespace

int& DaemonPid() {
  static int pid = 0;
  return pid;
}

PidFileState ClearStalePidFile(std::string& why) {
  if (SwitchToRealIds() != 0) return PidFileState::kUnusable;
  const PidFileState state = InspectPidFile(Startup().pid_file, why);
  if (SwitchToOwnerIds() != 0) return PidFileState::kUnusable;
  return state;
}

int WritePidFile() {
  const StartupSettings& settings = Startup();
  if (SwitchToRealIds() != 0) return -1;
  errno = 0;
  UniqueFd file = OpenFile(settings.pid_file, O_RDWR | O_CREAT | O_EXCL, 0644);
  // Above the standard streams, which a detached daemon points elsewhere
  // later: the lock must last as long as the process.
  if (file.ok() && file.get() <= STDERR_FILENO) file.reset(fcntl(file.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  int result = file.ok() ? 0 : -1;
  if (file.ok()) {
    // Locked before the pid is in: a start that finds it empty waits.
    if (flock(file.get(), LOCK_EX) != 0) result = -1;
    DaemonPid() = getpid();
    if (!WriteAll(file.get(), std::to_string(DaemonPid()))) result = -1;
    PidFileLock() = std::move(file);
  }
  if (SwitchToOwnerIds() != 0) return -1;
  return result;
}

int RemovePidFile() {
  // After the start the daemon has no root to remove a file from a folder of
  // root's: the helper that kept it does.
  int result;
  if (PrivilegedHelperRunning()) {
    result = RemovePidFileThroughHelper(Startup().pid_file) == 0 || errno == ENOENT ? 0 : -1;
  } else {
    result = SwitchToRealIds();
    unlink(Startup().pid_file.c_str());
  }
  PidFileLock().reset();
  return result;
}

void WriteToTracePath(const char* text, bool truncate) {
  const int flags = O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0);
  const UniqueFd fd = OpenGivenOutput(Startup().trace_file, flags, 0666);
  if (fd.ok()) WriteAll(fd.get(), text);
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
