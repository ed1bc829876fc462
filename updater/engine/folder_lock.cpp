// The lock file ".closed" of a folder the engine writes (the mirror): while
// it is there, an update that takes the folder as its source finds it locked.
//
// The file says which run holds it (its pid), and it counts as another run's
// lock only when it is a file of the user orvalle runs as naming a running
// orvalle of that user. The mirror folder is that user's alone (the front
// end refuses any other), but what stands there may be left from before or
// from another program: a file naming any process (pid 1 is always alive),
// a link, a FIFO, a folder. Any of them is named in the report, removed by
// the folder's descriptor and replaced by this run's own. Two runs of this
// host never meet here: each holds the run lock of the folder first
// (run_lock.h). A run that holds it takes any lock file it finds for stale,
// also one naming a running orvalle (a pid used again since the run that
// made it ended).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "common/file_lock.h"
#include "common/unique_fd.h"
#include "updater/engine/lock_file.h"
#include "updater/engine/updater.h"
#include "updater/model/no_follow.h"

namespace {

constexpr const char* kLockName = ".closed";
constexpr const char* kUnit = "upd_supp";

// The name of the program a process runs (the last component of its
// executable's path); empty when it cannot be read.
std::string ProgramName(const std::string& process) {
  char path[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/" + process + "/exe").c_str(), path, sizeof path - 1);
  if (n <= 0) return std::string();
  std::string name(path, static_cast<size_t>(n));
  // A program replaced on disk while it runs (a reinstall) is still itself.
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.size() > kDeleted.size() && name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    name.resize(name.size() - kDeleted.size());
  return name.substr(name.rfind('/') + 1);
}

// The process runs as the user orvalle runs as, and the same program.
bool RunningOrvalle(pid_t pid) {
  struct stat st {};
  const std::string process = std::to_string(pid);
  if (::stat(("/proc/" + process).c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  const std::string name = ProgramName(process);
  return !name.empty() && name == ProgramName("self");
}

// What the lock file of the open folder is, when there is one: kBusy when
// it is another run's lock (*holder names it), kAgain when it is gone or no
// lock (*why says why, empty when it is gone), kFailed when it cannot be
// read (errno). What is no regular file (a link, a FIFO, a folder) is no
// lock either: nothing of ours makes one.
LockTry Inspect(int folder, bool runLockHeld, pid_t* holder, std::string* why) {
  const char* kind = nullptr;
  const UniqueFd fd = OpenFileAt(folder, kLockName, O_RDONLY, 0, &kind);
  if (!fd.ok()) {
    if (errno == ENOENT) return LockTry::kAgain;
    if (kind == nullptr) return LockTry::kFailed;
    *why = std::string("it is ") + kind;
    return LockTry::kAgain;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return LockTry::kFailed;
  *holder = RecordedPid(fd.get());
  if (st.st_uid != ::geteuid()) {
    *why = "it belongs to user " + std::to_string(st.st_uid) + ", not to the user orvalle runs as";
  } else if (*holder == 0) {
    *why = "it names no process";
  } else if (*holder == ::getpid() || !RunningOrvalle(*holder)) {
    *why = "process " + std::to_string(*holder) + " is no running orvalle";
  } else if (runLockHeld) {
    *why = "process " + std::to_string(*holder) + " holds no run lock of the folder, this run does";
  } else {
    return LockTry::kBusy;
  }
  return LockTry::kAgain;
}

// One try at the lock file of the open folder: made with this process's
// pid, without following a link or waiting (no_follow.h). What stands there
// and is no other run's lock is removed by the folder's descriptor (a
// folder with all it holds) and the caller tries again; another run's lives
// on.
LockTry TakeLock(int folder, bool runLockHeld, UniqueFd* fd, pid_t* holder, std::string* why) {
  const char* kind = nullptr;
  *fd = OpenFileAt(folder, kLockName, O_RDWR | O_CREAT | O_EXCL, 0644, &kind);
  if (fd->ok()) {
    if (RecordOwnPid(fd->get())) return LockTry::kHeld;
    fd->reset();
    ::unlinkat(folder, kLockName, 0);
    return LockTry::kFailed;
  }
  if (errno != EEXIST && kind == nullptr) return LockTry::kFailed;
  const LockTry found = Inspect(folder, runLockHeld, holder, why);
  if (found != LockTry::kAgain || why->empty()) return found;
  return RemoveAt(folder, kLockName) ? LockTry::kAgain : LockTry::kFailed;
}

}  // namespace

bool Updater::LockDir(const STRING& dir) {
  Send(kMessageStageStart, kMsgLockFolder);
  const STRING path = dir + kLockName;
  if (lockFd_.ok() && lockPath_ == path && StillNamed(lockFd_.get(), lockFolder_.get(), kLockName)) {  // this run's own
    Send(kMessageStageEnd, kMsgDone);
    return true;
  }
  // The lock is taken in the folder opened without following a link, by
  // that descriptor: neither a link at the folder nor one in it leads the
  // lock file anywhere else.
  UniqueFd folder = OpenFolder(dir);
  if (!folder.ok()) {
    if (ReportLog != nullptr)
      ReportLog->Write(kUnit, kLogError,
                       "Cannot lock %s: it cannot be opened as a folder without following a link (%s)", dir.c_str(),
                       std::strerror(errno));
    Send(kMessageStageEnd, kMsgLocalFileSystemFailed);
    return false;
  }
  pid_t holder = 0;
  UniqueFd fd;
  const bool runLockHeld = HoldsRunLock(dir);
  const LockTry got = TakeLockFile(
      folder.get(), kLockName,
      [&](UniqueFd* file) {
        std::string why;
        const LockTry found = TakeLock(folder.get(), runLockHeld, file, &holder, &why);
        if (!why.empty()) {
          Note(kUnit, "Taking over stale lock file (%s)", path.c_str());
          if (ReportLog != nullptr)
            ReportLog->Write(kUnit, kLogWarning,
                             "The lock file %s is no lock of a running orvalle (%s): it is replaced", path.c_str(),
                             why.c_str());
        }
        return found;
      },
      &fd);
  if (got == LockTry::kHeld) {
    lockFd_ = std::move(fd);
    lockFolder_ = std::move(folder);
    lockPath_ = path;
    Send(kMessageStageEnd, kMsgDone);
    return true;
  }
  const int error = errno;
  if (ReportLog != nullptr) {
    if (got == LockTry::kBusy) {
      ReportLog->Write(kUnit, kLogError, "Dir (%s) is locked by running process %d (its lock file %s)", dir.c_str(),
                       static_cast<int>(holder), path.c_str());
    } else if (got == LockTry::kAgain) {
      ReportLog->Write(kUnit, kLogError,
                       "Cannot lock %s: its lock file %s was replaced %d times, and each time another took its place",
                       dir.c_str(), path.c_str(), kLockTries);
    } else if (const char* kind = RefusalText(path, error); kind != nullptr) {
      ReportLog->Write(kUnit, kLogError, "Cannot lock %s: %s is %s", dir.c_str(), path.c_str(), kind);
    } else {
      ReportLog->Write(kUnit, kLogError, "Cannot lock %s: %s cannot be made: %s", dir.c_str(), path.c_str(),
                       std::strerror(error));
    }
  }
  Note(kUnit, "Failed to create lock file");
  Send(kMessageStageEnd, kMsgLocalFileSystemFailed);
  return false;
}

bool Updater::UnlockDir(const STRING& dir) {
  Send(kMessageStageStart, kMsgUnlockFolder);
  const STRING path = dir + kLockName;
  const bool own = lockFd_.ok() && lockPath_ == path && StillNamed(lockFd_.get(), lockFolder_.get(), kLockName);
  UniqueFd folder = own ? std::move(lockFolder_) : OpenFolder(dir);
  struct stat st {};
  if (!folder.ok() || ::fstatat(folder.get(), kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    Note(kUnit, "Passed dir (%s) is not locked, giving up", dir.c_str());
    Send(kMessageStageEnd, kMsgLocalFileSystemFailed);
    return false;
  }
  // A lock another running orvalle holds is that run's to remove.
  pid_t holder = 0;
  std::string why;
  if (!own && Inspect(folder.get(), HoldsRunLock(dir), &holder, &why) == LockTry::kBusy) {
    Note(kUnit, "Passed dir (%s) is locked by another process", dir.c_str());
    Send(kMessageStageEnd, kMsgLocalFileSystemFailed);
    return false;
  }
  lockFd_.reset();
  if (::unlinkat(folder.get(), kLockName, 0) != 0) {
    Note(kUnit, "Failed to unlink file (%s)", path.c_str());
    Send(kMessageStageEnd, kMsgLocalFileSystemFailed);
    return false;
  }
  Send(kMessageStageEnd, kMsgDone);
  return true;
}
