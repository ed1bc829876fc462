// The updater's run lock.
#include "updater/frontend/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

bool TakeRunLock(const std::string& folder) {
  // Locks already held by this process stay held; a folder is known by its
  // device and inode, whatever path names it.
  static std::set<std::pair<dev_t, ino_t>> held;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  if (held.count({st.st_dev, st.st_ino}) != 0) {
    ::close(fd);
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // The descriptor stays open, and the lock held, until the process ends.
  held.insert({st.st_dev, st.st_ino});
  return true;
}
