// The start lock and the pid file: their folder refused when other users
// can write on its way, a stale pid file cleared, the file written and removed.
#include "gateway/daemon/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/file_lock.h"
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

// The pid file's folder, reached once, and the pid file's name in it.
struct PidPlace {
  UniqueFd folder;
  std::string name;
};
PidPlace& Place() {
  static PidPlace place;
  return place;
}

// Above the standard streams, which a detached daemon points elsewhere
// later: the lock must last as long as the process.
UniqueFd AboveStandardStreams(UniqueFd fd) {
  if (!fd.ok() || fd.get() > STDERR_FILENO) return fd;
  return UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// Whether a user other than root and the starting user may change what a
// folder holds: write it or, for one above the pid file's, write it without
// the sticky bit that keeps others' names apart.
bool OpenToOthers(const struct stat& st, bool sticky_allowed) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return true;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  return !(sticky_allowed && (st.st_mode & S_ISVTX) != 0);
}

std::string OpenToOthersText(const std::string& path, const struct stat& st) {
  return FormatString(
      "Pid file folder \"%s\" must be a folder of root or uid %u that no other user can write (it is uid %u, "
      "mode 0%o).",
      path.c_str(), static_cast<unsigned>(geteuid()), static_cast<unsigned>(st.st_uid),
      static_cast<unsigned>(st.st_mode & 07777));
}

// Why the folders and links the path names on its way, as written, could be
// changed by another user, or "" when none can (or one is missing: the
// open then fails). A link there is the administrator's (as /var/run) only
// when it is root's or the starting user's in such a folder.
std::string OtherUsersOnTheWay(const std::string& folder) {
  std::string path = folder;
  if (path.empty() || path[0] != '/') {
    char* working = getcwd(nullptr, 0);
    if (working == nullptr) return {};
    path = std::string(working) + "/" + path;
    std::free(working);
  }
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string named = path.substr(0, end);
    struct stat st {};
    if (!named.empty() && named.back() != '/' && lstat(named.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode) && st.st_uid != 0 && st.st_uid != geteuid()) {
        return FormatString("Pid file folder \"%s\" is reached through the symbolic link \"%s\" of uid %u.",
                            folder.c_str(), named.c_str(), static_cast<unsigned>(st.st_uid));
      }
      if (S_ISDIR(st.st_mode) && end != std::string::npos && OpenToOthers(st, true)) {
        return OpenToOthersText(named, st);
      }
    }
    if (end == std::string::npos) return {};
  }
}

// The pid file's folder, along its real path (the administrator's links,
// such as /var/run, resolved first) one folder at a time without following
// a link; refused, with `why`, when another user could change it, a folder
// above it, or a folder or link on the way as written. A folder that is
// missing or cannot be entered leaves `why` empty: the caller says it
// cannot create the pid file.
UniqueFd OpenPidFolder(const std::string& pid_file, std::string& name, std::string& why) {
  const size_t slash = pid_file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : pid_file.substr(0, slash);
  name = pid_file.substr(slash == std::string::npos ? 0 : slash + 1);
  why = OtherUsersOnTheWay(folder);
  if (!why.empty()) return UniqueFd();
  char* resolved = realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return UniqueFd();
  const std::string real = resolved;
  std::free(resolved);
  // Each folder above, from "/": none another user could swap.
  for (size_t end = 0; end != std::string::npos && end < real.size(); end = real.find('/', end + 1)) {
    const std::string above = end == 0 ? "/" : real.substr(0, end);
    struct stat st {};
    if (lstat(above.c_str(), &st) != 0) return UniqueFd();
    if (!S_ISDIR(st.st_mode) || OpenToOthers(st, true)) {
      why = OpenToOthersText(above, st);
      return UniqueFd();
    }
  }
  UniqueFd opened = OpenFolder(real);
  struct stat st {};
  if (!opened.ok() || fstat(opened.get(), &st) != 0) {
    if (errno == ENOTDIR || errno == ELOOP) why = FormatString("Pid file folder \"%s\" is no folder.", real.c_str());
    return UniqueFd();
  }
  if (OpenToOthers(st, false)) {
    why = OpenToOthersText(real, st);
    return UniqueFd();
  }
  return opened;
}

// The lock's folder in the pid file's folder, made when missing and opened
// without following a link. Refused unless it is a folder of the effective
// user that nobody else may enter: a folder someone else made or may write
// could hand the lock to them. `why` is set only for such a folder; any
// other failure is the pid file's folder refusing the daemon, which the
// caller reports.
UniqueFd OpenStartLockFolder(int parent, const std::string& name, const std::string& path, std::string& why) {
  if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
  UniqueFd folder = OpenFolderAt(parent, name.c_str());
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

StartLockState LockInFolder(const std::string& pid_file, std::string& why) {
  PidPlace& place = Place();
  if (!place.folder.ok()) {
    UniqueFd folder = AboveStandardStreams(OpenPidFolder(pid_file, place.name, why));
    if (!folder.ok()) return StartLockState::kUnusable;
    place.folder = std::move(folder);
  }
  const std::string folder_path = StartLockFolder(pid_file);
  const UniqueFd folder = OpenStartLockFolder(place.folder.get(), StartLockFolder(place.name), folder_path, why);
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

// Called with the start lock held: no daemon runs for the pid file, so any
// regular file under its name is stale.
PidFileState InspectPidFile(int folder, const std::string& name, std::string& why) {
  const UniqueFd file = OpenFileAt(folder, name.c_str(), O_RDONLY);
  if (!file.ok()) return errno == ENOENT ? PidFileState::kNone : PidFileState::kUnusable;
  char text[kMaxPidText];
  const ssize_t got = ReadSome(file.get(), text, sizeof text);
  if (got < 0) return PidFileState::kUnusable;
  why = WhyStale(got == static_cast<ssize_t>(sizeof text) ? 0 : ParsePid({text, static_cast<size_t>(got)}));
  // Only the file looked at goes.
  if (!StillNamed(file.get(), folder, name.c_str()) || unlinkat(folder, name.c_str(), 0) != 0)
    return PidFileState::kUnusable;
  return PidFileState::kRemoved;
}
}  // namespace

std::string StartLockFolder(const std::string& pid_file) { return pid_file + ".lock"; }

StartLockState TakeStartLock(std::string& why) {
  why.clear();
  if (SwitchToRealIds() != 0) return StartLockState::kUnusable;
  const StartLockState state = LockInFolder(Startup().pid_file, why);
  if (SwitchToOwnerIds() != 0) return StartLockState::kUnusable;
  return state;
}

int StartLockDescriptor() { return StartLock().get(); }

int PidFolderDescriptor() { return Place().folder.get(); }

const std::string& PidFileName() { return Place().name; }

int& DaemonPid() {
  static int pid = 0;
  return pid;
}

PidFileState ClearStalePidFile(std::string& why) {
  if (SwitchToRealIds() != 0) return PidFileState::kUnusable;
  const PidFileState state = InspectPidFile(PidFolderDescriptor(), PidFileName(), why);
  if (SwitchToOwnerIds() != 0) return PidFileState::kUnusable;
  return state;
}

int WritePidFile() {
  if (SwitchToRealIds() != 0) return -1;
  errno = 0;
  UniqueFd file = OpenFileAt(PidFolderDescriptor(), PidFileName().c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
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
    result = RemovePidFileThroughHelper(PidFolderDescriptor(), PidFileName()) == 0 || errno == ENOENT ? 0 : -1;
  } else {
    result = SwitchToRealIds();
    unlinkat(PidFolderDescriptor(), PidFileName().c_str(), 0);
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
