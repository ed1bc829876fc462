// The updater's run lock.
#include "updater/frontend/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "updater/engine/lock_file.h"
#include "updater/frontend/folder_rules.h"
#include "common/unique_fd.h"
#include "updater/model/no_follow.h"

namespace {

RunLock Refused(const std::string& why) { return {false, 0, why}; }

// The locks this process holds: the file of each, by its folder's device
// and inode, and the lock folder they lie in.
struct HeldLock {
  std::pair<dev_t, ino_t> folder;
  std::string name;
  UniqueFd file;
};
struct HeldLocks {
  UniqueFd lockFolder;
  std::vector<HeldLock> locks;
};
HeldLocks& Held() {
  static HeldLocks held;
  return held;
}

// The descriptor is still the file the lock folder names: a lock file a
// run removed (at its end) between another's open and flock is no lock.
bool StillNamed(int fd, int folder, const char* name) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::fstatat(folder, name, &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

std::string RunLockFolder() {
  const uid_t user = ::geteuid();
  return user == 0 ? std::string(kRootLockFolder) : "/tmp/orvalle-" + std::to_string(user);
}

RunLock TakeRunLock(const std::string& folder) {
  HeldLocks& held = Held();
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Refused(folder + " cannot be reached: " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Refused(folder + " is not a folder");
  // Locks already held by this process stay held; a folder is known by its
  // device and inode, whatever path names it.
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  for (const HeldLock& lock : held.locks)
    if (lock.folder == id) return {true, 0, ""};

  const std::string locks = RunLockFolder();
  if (::mkdir(locks.c_str(), 0700) != 0 && errno != EEXIST)
    return Refused("the lock folder " + locks + " cannot be made: " + std::strerror(errno));
  // Only a folder of orvalle's user that no one else may change: a lock
  // another user could open would let that user stop the runs.
  if (std::string why = UntrustedOwnFolder("lock", locks); !why.empty()) return Refused(why);
  if (!held.lockFolder.ok()) held.lockFolder = OpenFolder(locks);
  char name[64];
  std::snprintf(name, sizeof name, "folder-%llx-%llx.lock", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  const std::string path = locks + "/" + name;
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd = held.lockFolder.ok() ? OpenFileAt(held.lockFolder.get(), name, O_RDWR | O_CREAT, 0600) : UniqueFd();
    if (!fd.ok()) return Refused("the lock file " + path + " cannot be opened: " + std::strerror(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return {false, RecordedPid(fd.get()), ""};
      return Refused("the lock file " + path + " cannot be locked: " + std::strerror(errno));
    }
    if (!StillNamed(fd.get(), held.lockFolder.get(), name)) continue;
    // Without the pid the lock holds all the same; a run that finds it
    // names no holder then.
    RecordOwnPid(fd.get());
    held.locks.push_back({id, name, std::move(fd)});
    return {true, 0, ""};
  }
  return Refused("the lock file " + path + " was removed again and again");
}

void ReleaseRunLocks() {
  HeldLocks& held = Held();
  // Removed while still locked: a run that opened the file meanwhile finds
  // it no longer named, and makes it anew.
  for (HeldLock& lock : held.locks) ::unlinkat(held.lockFolder.get(), lock.name.c_str(), 0);
  held.locks.clear();
}
