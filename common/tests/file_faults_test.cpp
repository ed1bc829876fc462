// The fault library itself: the calls it reaches beyond open, read and
// write, and the descriptors it keeps following through their copies.
#include "common/testing/file_faults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "common/testing/temp_folder.h"
#include "common/unique_fd.h"

namespace {

// Folders and temporary files are made through the calls that fail: each
// fails with the rule's error, and makes nothing.
TEST(FileFaultsTest, FolderAndTemporaryFileCallsFail) {
  const TempFolder dir("file-faults");
  const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.ok());
  std::string temporary = dir / "t.XXXXXX";
  const auto made = [&](int fd) {
    const UniqueFd owned(fd);
    return fd >= 0;
  };
  const struct {
    const char* what;
    unsigned calls;
    std::function<bool()> make;  // true when it made something
  } cases[] = {
      {"mkdir", kFaultMkdir, [&] { return ::mkdir((dir / "a").c_str(), 0700) == 0; }},
      {"mkdirat", kFaultMkdir, [&] { return ::mkdirat(folder.get(), "b", 0700) == 0; }},
      {"mkdtemp", kFaultMkdir, [&] { return ::mkdtemp(temporary.data()) != nullptr; }},
      {"mkstemp", kFaultOpenWrite, [&] { return made(::mkstemp(temporary.data())); }},
      {"mkostemp", kFaultOpenWrite, [&] { return made(::mkostemp(temporary.data(), O_CLOEXEC)); }},
      {"mkstemps", kFaultOpen, [&] { return made(::mkstemps(temporary.data(), 0)); }},
      {"mkostemps", kFaultOpenWrite, [&] { return made(::mkostemps(temporary.data(), 0, O_CLOEXEC)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temporary = dir / "t.XXXXXX";
    {
      const FileFaults faults(c.calls, dir.path() + "/*", EDQUOT);
      errno = 0;
      EXPECT_FALSE(c.make());
      EXPECT_EQ(errno, EDQUOT);
      EXPECT_EQ(faults.Failed(), 1);
    }
    temporary = dir / "t.XXXXXX";
    EXPECT_TRUE(c.make());
  }
}

// A copy of a followed descriptor is followed: writes through it fail as
// through the original. A number taken over by a copy of an unfollowed
// descriptor is not followed any more.
TEST(FileFaultsTest, CopiesOfAFollowedDescriptorAreFollowed) {
  const TempFolder dir("file-faults");
  const std::string followed = dir / "followed";
  const std::string other = dir / "other";
  const struct {
    const char* what;
    std::function<int(int fd)> copy;
  } cases[] = {
      {"dup", [](int fd) { return ::dup(fd); }},
      {"dup2", [](int fd) { return ::dup2(fd, 100); }},
      {"dup3", [](int fd) { return ::dup3(fd, 101, O_CLOEXEC); }},
      {"F_DUPFD", [](int fd) { return ::fcntl(fd, F_DUPFD, 102); }},
      {"F_DUPFD_CLOEXEC", [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 103); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FileFaults faults(kFaultWrite, followed, ENOSPC);
    const UniqueFd original(::open(followed.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(original.ok());
    const UniqueFd copy(c.copy(original.get()));
    ASSERT_TRUE(copy.ok());
    errno = 0;
    EXPECT_EQ(::write(copy.get(), "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);

    const UniqueFd unfollowed(::open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(unfollowed.ok());
    ASSERT_EQ(::dup2(unfollowed.get(), copy.get()), copy.get());
    EXPECT_EQ(::write(copy.get(), "x", 1), 1);
    EXPECT_EQ(faults.Failed(), 1);
  }
}

}  // namespace
