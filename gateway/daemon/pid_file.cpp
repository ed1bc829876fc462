#include "gateway/daemon/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/file_open.h"
#include "common/folder_walk.h"
#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "gateway/queue/durable_file.h"

#include "gateway/daemon/privileged_helper.h"
#include "gateway/daemon/process_owner.h"
#include "gateway/daemon/startup_settings.h"
#include "gateway/core/strings.h"

namespace {
// Pids are decimal and small; anything longer is no pid.
constexpr size_t kMaxPidText = 32;

// The descriptor that holds the start lock while this process runs.
UniqueFd& StartLock() {
  static UniqueFd lock;
  return lock;
}

// Above the standard streams, which a detached daemon points elsewhere
// later: the lock must last as long as the process.
UniqueFd AboveStandardStreams(UniqueFd fd) {
  if (!fd.ok() || fd.get() > STDERR_FILENO) return fd;
  return UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// The lock's folder, made when missing and opened without following a
// link. Refused unless it is a folder of the effective user that nobody
// else may enter: a folder someone else made or may write could hand the
// lock to them. `why` is set only for such a folder; any other failure is
// the pid file's folder refusing the daemon, which the caller reports.
UniqueFd OpenStartLockFolder(const std::string& path, std::string& why) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
  // The folders above are the administrator's (/var/run is a link on many
  // systems); only the lock's own folder must not be one.
  UniqueFd folder = OpenFolderAt(AT_FDCWD, path.c_str());
  struct stat st;
  if (!folder.ok() || fstat(folder.get(), &st) != 0) {
    if (errno == ENOTDIR || errno == ELOOP) why = FormatString("Start lock folder \"%s\" is no folder.", path.c_str());
    return UniqueFd();
  }
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    why = FormatString("Start lock folder \"%s\" must be a folder of uid %u with mode 0700 (it is uid %u, mode 0%o).",
                       path.c_str(), static_cast<unsigned>(geteuid()), static_cast<unsigned>(st.st_uid),
                       static_cast<unsigned>(st.st_mode & 07777));
    return UniqueFd();
  }
  return folder;
}

StartLockState LockInFolder(const std::string& folder_path, std::string& why) {
  const UniqueFd folder = OpenStartLockFolder(folder_path, why);
  if (!folder.ok()) return StartLockState::kUnusable;
  UniqueFd lock = OpenFileAt(folder.get(), kStartLockName, O_RDONLY | O_CREAT, 0600);
  if (!lock.ok()) {
    if (RefusedKind(errno) != nullptr)
      why = FormatString("Start lock \"%s/%s\" is no regular file.", folder_path.c_str(), kStartLockName);
    return StartLockState::kUnusable;
  }
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? StartLockState::kHeld : StartLockState::kUnusable;
  }
  lock = AboveStandardStreams(std::move(lock));
  if (!lock.ok()) return StartLockState::kUnusable;
  StartLock() = std::move(lock);
  return StartLockState::kTaken;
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

// Why the pid file is stale: what the process it names is. Called with the
// start lock held, so even a running vestra it names is no daemon of this
// pid file.
std::string WhyStale(pid_t pid) {
  if (pid == 0) return "it names no process";
  const std::string number = std::to_string(pid);
  // A pid of a container's earlier run may be this process's own now.
  if (pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH) || Ended(number)) {
    return "process " + number + " is not running";
  }
  const std::string theirs = ProcessName(number);
  if (theirs.empty() && errno == ENOENT) return "process " + number + " is not running";
  const std::string ours = ProcessName("self");
  if (theirs.empty() || ours.empty() || theirs == ours) return "process " + number + " holds no start lock";
  return "process " + number + " is not a vestra";
}

// Whether the open file is still the one under the path.
bool StillNamed(int fd, const std::string& path) {
  struct stat open_file, named;
  return fstat(fd, &open_file) == 0 && lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

// Called with the start lock held: no daemon runs for the pid file, so any
// regular file under its name is stale.
PidFileState InspectPidFile(const std::string& path, std::string& why) {
  const UniqueFd file = OpenFile(path, O_RDONLY);
  if (!file.ok()) return errno == ENOENT ? PidFileState::kNone : PidFileState::kUnusable;
  char text[kMaxPidText];
  const ssize_t got = ReadSome(file.get(), text, sizeof text);
  if (got < 0) return PidFileState::kUnusable;
  why = WhyStale(got == static_cast<ssize_t>(sizeof text) ? 0 : ParsePid({text, static_cast<size_t>(got)}));
  // Only the file looked at goes.
  if (!StillNamed(file.get(), path) || unlink(path.c_str()) != 0) return PidFileState::kUnusable;
  return PidFileState::kRemoved;
}
}  // namespace

std::string StartLockFolder(const std::string& pid_file) { return pid_file + ".lock"; }

StartLockState TakeStartLock(std::string& why) {
  why.clear();
  if (SwitchToRealIds() != 0) return StartLockState::kUnusable;
  const StartLockState state = LockInFolder(StartLockFolder(Startup().pid_file), why);
  if (SwitchToOwnerIds() != 0) return StartLockState::kUnusable;
  return state;
}

int StartLockDescriptor() { return StartLock().get(); }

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
  DaemonPid() = getpid();
  const bool written = file.ok() && WriteAll(file.get(), std::to_string(DaemonPid())) && file.Close();
  if (SwitchToOwnerIds() != 0) return -1;
  return written ? 0 : -1;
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
