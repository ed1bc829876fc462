// The lock-file loop.
#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>

// Compares the device and inode of the open descriptor with what the folder's name holds now;
// TakeLockFile repeats a try whose held lock fails this test.
bool StillNamed(int fd, int folder, const char* name) {
  struct stat open {
  }, named{};
  return ::fstat(fd, &open) == 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

LockTry TakeLockFile(int folder, const char* name, const std::function<LockTry(UniqueFd* fd)>& tryOnce, UniqueFd* fd) {
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    fd->reset();
    const LockTry got = tryOnce(fd);
    if (got == LockTry::kAgain) continue;
    if (got != LockTry::kHeld || StillNamed(fd->get(), folder, name)) return got;
  }
  // Reached only when every try had to be repeated, so no descriptor is left.
  fd->reset();
  return LockTry::kAgain;
}
