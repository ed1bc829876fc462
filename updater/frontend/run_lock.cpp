// The updater's run lock.
#include "updater/frontend/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/file_lock.h"
#include "common/unique_fd.h"
#include "updater/engine/lock_file.h"
#include "updater/frontend/folder_rules.h"
#include "updater/model/local_file.h"
#include "updater/model/no_follow.h"

namespace {

RunLock Refused(const std::string& why) { return {false, 0, why}; }

// The locks this process holds: the file of each, by its folder's device
// and inode, and the lock folder it lies in.
struct HeldLock {
  std::pair<dev_t, ino_t> folder;
  std::string name;
  UniqueFd lockFolder;
  UniqueFd file;
};
std::vector<HeldLock>& Held() {
  static std::vector<HeldLock> held;
  return held;
}

}  // namespace

std::string RunLockFolder(const std::string& bases) {
  return ::geteuid() == 0 ? std::string(kRootLockFolder) : WithTrailingSlash(bases) + kBasesLockFolder;
}

RunLock TakeRunLock(const std::string& folder, const std::string& locks) {
  std::vector<HeldLock>& held = Held();
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Refused(folder + " cannot be reached: " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Refused(folder + " is not a folder");
  // Locks already held by this process stay held; a folder is known by its
  // device and inode, whatever path names it.
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  for (const HeldLock& lock : held)
    if (lock.folder == id) return {true, 0, ""};

  if (!MakeFolderNoFollow(locks, 0700) && errno != EEXIST)
    return Refused("the lock folder " + locks + " cannot be made: " + std::strerror(errno));
  // Only a folder of orvalle's user that no one else may change: a lock
  // another user could open would let that user stop the runs.
  if (std::string why = UntrustedOwnFolder("lock", locks); !why.empty()) return Refused(why);
  UniqueFd lockFolder = OpenFolder(locks);
  if (!lockFolder.ok()) return Refused("the lock folder " + locks + " cannot be opened: " + std::strerror(errno));
  char name[64];
  std::snprintf(name, sizeof name, "folder-%llx-%llx.lock", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  const std::string path = WithTrailingSlash(locks) + name;
  UniqueFd fd;
  const LockTry got = TakeLockFile(
      lockFolder.get(), name,
      [&](UniqueFd* file) {
        *file = OpenFileAt(lockFolder.get(), name, O_RDWR | O_CREAT, 0600);
        if (!file->ok()) return LockTry::kFailed;
        if (::flock(file->get(), LOCK_EX | LOCK_NB) == 0) return LockTry::kHeld;
        return errno == EWOULDBLOCK ? LockTry::kBusy : LockTry::kFailed;
      },
      &fd);
  switch (got) {
    case LockTry::kHeld:
      // Without the pid the lock holds all the same; a run that finds it
      // names no holder then.
      RecordOwnPid(fd.get());
      held.push_back({id, name, std::move(lockFolder), std::move(fd)});
      return {true, 0, ""};
    case LockTry::kBusy:
      return {false, RecordedPid(fd.get()), ""};
    case LockTry::kAgain:
      return Refused("the lock file " + path + " was removed again and again");
    case LockTry::kFailed:
      break;
  }
  return Refused("the lock file " + path + " cannot be taken: " + OpenErrorText(errno));
}

bool HoldsRunLock(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  for (const HeldLock& lock : Held())
    if (lock.folder == std::pair<dev_t, ino_t>{st.st_dev, st.st_ino}) return true;
  return false;
}

void ReleaseRunLocks() {
  // Removed while still locked: a run that opened the file meanwhile finds
  // it no longer named, and makes it anew.
  for (HeldLock& lock : Held()) ::unlinkat(lock.lockFolder.get(), lock.name.c_str(), 0);
  Held().clear();
}
