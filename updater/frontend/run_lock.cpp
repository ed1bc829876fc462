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
#include <set>
#include <utility>

#include "updater/engine/lock_file.h"
#include "updater/frontend/folder_rules.h"
#include "updater/model/no_follow.h"

namespace {

RunLock Refused(const std::string& why) { return {false, 0, why}; }

}  // namespace

std::string RunLockFolder() {
  const uid_t user = ::geteuid();
  return user == 0 ? std::string(kRootLockFolder) : "/tmp/orvalle-" + std::to_string(user);
}

RunLock TakeRunLock(const std::string& folder) {
  // Locks already held by this process stay held; a folder is known by its
  // device and inode, whatever path names it.
  static std::set<std::pair<dev_t, ino_t>> held;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return Refused(folder + " cannot be reached: " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Refused(folder + " is not a folder");
  if (held.count({st.st_dev, st.st_ino}) != 0) return {true, 0, ""};

  const std::string locks = RunLockFolder();
  if (::mkdir(locks.c_str(), 0700) != 0 && errno != EEXIST)
    return Refused("the lock folder " + locks + " cannot be made: " + std::strerror(errno));
  // Only a folder of orvalle's user that no one else may change: a lock
  // another user could open would let that user stop the runs.
  if (std::string why = UntrustedOwnFolder("lock", locks); !why.empty()) return Refused(why);
  const UniqueFd lockFolder = OpenFolder(locks);
  char name[64];
  std::snprintf(name, sizeof name, "folder-%llx-%llx.lock", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  UniqueFd fd = lockFolder.ok() ? OpenFileAt(lockFolder.get(), name, O_RDWR | O_CREAT, 0600) : UniqueFd();
  if (!fd.ok()) return Refused("the lock file " + locks + "/" + name + " cannot be opened: " + std::strerror(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return {false, RecordedPid(fd.get()), ""};
    return Refused("the lock file " + locks + "/" + name + " cannot be locked: " + std::strerror(errno));
  }
  // Without the pid the lock holds all the same; a run that finds it names
  // no holder then.
  RecordOwnPid(fd.get());
  // The descriptor stays open, and the lock held, until the process ends.
  fd.release();
  held.insert({st.st_dev, st.st_ino});
  return {true, 0, ""};
}
