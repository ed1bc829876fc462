// The lock-file loop: a lock counts only on the file the folder names.
#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file_open.h"
#include "common/folder_walk.h"
#include "common/testing/temp_folder.h"

namespace {

TEST(FileLockTest, ALockOnAFileNoLongerNamedIsTakenAnew) {
  TempFolder scratch{"file-lock"};
  const UniqueFd folder = OpenFolder(scratch.path());
  ASSERT_TRUE(folder.ok());
  int tries = 0;
  // The first file is removed between its open and its lock, as a run that
  // ends removes its lock file.
  const auto lockIt = [&](UniqueFd* fd) {
    *fd = OpenFileAt(folder.get(), "x.lock", O_RDWR | O_CREAT, 0600);
    if (!fd->ok()) return LockTry::kFailed;
    if (++tries == 1) ::unlinkat(folder.get(), "x.lock", 0);
    return ::flock(fd->get(), LOCK_EX | LOCK_NB) == 0 ? LockTry::kHeld : LockTry::kBusy;
  };
  UniqueFd held;
  EXPECT_EQ(TakeLockFile(folder.get(), "x.lock", lockIt, &held), LockTry::kHeld);
  EXPECT_EQ(tries, 2);
  EXPECT_TRUE(StillNamed(held.get(), folder.get(), "x.lock"));

  // Busy and failed end at once; what must be tried again ends after the
  // tries.
  for (const LockTry result : {LockTry::kBusy, LockTry::kFailed, LockTry::kAgain}) {
    tries = 0;
    UniqueFd fd;
    EXPECT_EQ(TakeLockFile(
                  folder.get(), "x.lock",
                  [&](UniqueFd*) {
                    ++tries;
                    return result;
                  },
                  &fd),
              result);
    EXPECT_EQ(tries, result == LockTry::kAgain ? kLockTries : 1);
  }
}

}  // namespace
