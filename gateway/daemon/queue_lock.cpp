// The queue's lock file and the locks the daemon holds.
#include "gateway/daemon/queue_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_io.h"
#include "common/file_lock.h"
#include "common/file_open.h"
#include "gateway/core/strings.h"
#include "gateway/daemon/lock_holders.h"

QueueLockState QueueLocks::Take(const std::string& queue_path, std::string& why) {
  why.clear();
  // The queue folder is the administrator's choice and may be reached
  // through a link; the lock file in it never is.
  UniqueFd folder(open(queue_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!folder.ok() || fstat(folder.get(), &st) != 0) return QueueLockState::kUnreachable;
  for (const Held& held : held_)
    if (held.device == st.st_dev && held.inode == st.st_ino) return QueueLockState::kHeld;
  // First the folder, before anything in it is opened or made: a daemon
  // that holds it runs on this queue, whatever was done to the lock file.
  // Anyone who may read the folder can hold its lock too: a lock held only
  // by other users' processes is passed over (the lock file, which only
  // the owner user can open, still keeps a second daemon out), so that no
  // other user can keep the daemon from starting.
  if (RetryInterrupted([&] { return flock(folder.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK) {
      why = "the queue folder " + queue_path + " cannot be locked: " + ErrnoText(errno);
      return QueueLockState::kFailed;
    }
    if (!LockHeldOnlyByStrangers(st.st_dev, st.st_ino, geteuid())) return QueueLockState::kBusy;
  }

  const std::string path = queue_path + "/" + kQueueLockName;
  UniqueFd file;
  const LockTry got = TakeLockFile(
      folder.get(), kQueueLockName,
      [&](UniqueFd* fd) {
        *fd = OpenFileAt(folder.get(), kQueueLockName, O_RDONLY | O_CREAT, 0600);
        if (!fd->ok()) return LockTry::kFailed;
        if (flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return LockTry::kHeld;
        return errno == EWOULDBLOCK ? LockTry::kBusy : LockTry::kFailed;
      },
      &file);
  if (got == LockTry::kBusy) return QueueLockState::kBusy;
  if (got != LockTry::kHeld) {
    why = got == LockTry::kAgain ? "the lock file " + path + " was removed again and again"
                                 : "the lock file " + path + " cannot be taken: " + OpenErrorText(errno);
    return QueueLockState::kFailed;
  }
  // A file someone else made, or one others may open, could be held by
  // them to keep the daemon from starting.
  struct stat lock {};
  if (fstat(file.get(), &lock) != 0 || lock.st_uid != geteuid() || (lock.st_mode & 077) != 0) {
    why = FormatString("the lock file %s must be a file of uid %u with mode 0600 (it is uid %u, mode 0%o)",
                       path.c_str(), static_cast<unsigned>(geteuid()), static_cast<unsigned>(lock.st_uid),
                       static_cast<unsigned>(lock.st_mode & 07777));
    return QueueLockState::kFailed;
  }
  held_.push_back({st.st_dev, st.st_ino, std::move(folder), std::move(file)});
  return QueueLockState::kHeld;
}
