// The updater's run lock.
#include "updater/frontend/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>

bool TakeRunLock(const std::string& folder) {
  // Locks already held by this process (one per backup folder) stay held.
  static std::set<std::string> held;
  const std::string path = folder + kLockFileName;
  if (held.count(path) != 0) return true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // The descriptor stays open, and the lock held, until the process ends.
  held.insert(path);
  return true;
}
