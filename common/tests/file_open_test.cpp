// The one open and the folder walk: what each open keeps and refuses, that
// nothing waits, and that no walk follows a link.
#include "common/file_open.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "common/folder_walk.h"
#include "common/testing/file_faults.h"
#include "common/testing/temp_folder.h"

namespace {

void Put(const std::string& path, const std::string& text) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.ok()) << path;
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class FileOpenTest : public testing::Test {
 protected:
  void SetUp() override {
    Put(dir_ / "file", "data");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir_ / "file").c_str(), (dir_ / "link").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", (dir_ / "device").c_str()), 0);
    ASSERT_EQ(::mkdir((dir_ / "folder").c_str(), 0700), 0);
    socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_ / "socket";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }

  TempFolder dir_{"file-open"};
  UniqueFd socket_;
};

enum Open { kAt, kGiven, kOutput };

UniqueFd OpenBy(Open how, const std::string& path, int flags, const char** kind) {
  switch (how) {
    case kAt:
      return OpenFile(path, flags, 0600, kind);
    case kGiven:
      return OpenGivenFile(path, flags, 0600, kind);
    case kOutput:
      *kind = nullptr;
      return OpenGivenOutput(path, flags, 0600);
  }
  return UniqueFd();
}

// Each open keeps what its rule allows and refuses the rest with an error
// and a kind that say what stood there (an exclusive create too); none waits
// on the FIFO (no reader or writer is there, and the test would hang), and
// what is kept keeps the status flags it asked for; a device is blocking
// again (a regular file may keep O_NONBLOCK, which changes nothing there).
TEST_F(FileOpenTest, EachOpenKeepsWhatItsRuleAllowsAndNeverWaits) {
  // "device" is a link to /dev/null: the opens that follow links meet a
  // device behind it.
  const struct {
    Open how;
    const char* name;
    int flags;
    int error;  // 0: opened
    const char* kind;
  } cases[] = {
      {kAt, "file", O_RDONLY, 0, nullptr},
      {kAt, "file", O_WRONLY | O_APPEND, 0, nullptr},
      {kAt, "new", O_WRONLY | O_CREAT | O_EXCL, 0, nullptr},
      {kAt, "file", O_WRONLY | O_CREAT | O_EXCL, EEXIST, nullptr},
      {kAt, "link", O_RDONLY, ELOOP, "a symbolic link"},
      {kAt, "link", O_WRONLY | O_CREAT | O_TRUNC, ELOOP, "a symbolic link"},
      {kAt, "link", O_WRONLY | O_CREAT | O_EXCL, ELOOP, "a symbolic link"},
      {kAt, "fifo", O_WRONLY | O_CREAT | O_EXCL, kNotRegularFile, "a FIFO"},
      {kAt, "folder", O_WRONLY | O_CREAT | O_EXCL, EISDIR, "a folder"},
      {kAt, "fifo", O_RDONLY, kNotRegularFile, "a FIFO"},
      {kAt, "fifo", O_WRONLY | O_CREAT | O_TRUNC, kNotRegularFile, "a FIFO"},
      {kAt, "socket", O_RDONLY, kNotRegularFile, "a socket"},
      {kAt, "folder", O_RDONLY, EISDIR, "a folder"},
      {kGiven, "link", O_RDONLY, 0, nullptr},
      {kGiven, "device", O_RDONLY, kNotRegularFile, "a device"},
      {kGiven, "fifo", O_RDONLY, kNotRegularFile, "a FIFO"},
      {kGiven, "folder", O_RDONLY, EISDIR, "a folder"},
      {kOutput, "device", O_WRONLY | O_APPEND, 0, nullptr},
      {kOutput, "link", O_WRONLY | O_APPEND, 0, nullptr},
      {kOutput, "fifo", O_WRONLY | O_APPEND, ENXIO, nullptr},
      {kOutput, "socket", O_WRONLY | O_APPEND, kNotRegularFile, nullptr},
      {kOutput, "folder", O_WRONLY | O_APPEND, EISDIR, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " by " + std::to_string(c.how) + ", flags " + std::to_string(c.flags));
    const char* kind = "unset";
    errno = 0;
    const UniqueFd fd = OpenBy(c.how, dir_ / c.name, c.flags, &kind);
    EXPECT_EQ(fd.ok() ? 0 : errno, c.error);
    EXPECT_STREQ(kind, c.kind);
    if (fd.ok()) {
      const int status = ::fcntl(fd.get(), F_GETFL);
      EXPECT_EQ(status & O_APPEND, c.flags & O_APPEND);
      struct stat st {};
      ASSERT_EQ(::fstat(fd.get(), &st), 0);
      if (!S_ISREG(st.st_mode)) {
        EXPECT_EQ(status & O_NONBLOCK, 0);
      }
      EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
  }
}

// A FIFO that a reader holds open is a log's output; the descriptor kept
// writes to it.
TEST_F(FileOpenTest, AnOutputFifoWithAReaderIsKept) {
  const UniqueFd reader(::open((dir_ / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.ok());
  const UniqueFd out = OpenGivenOutput(dir_ / "fifo", O_WRONLY | O_APPEND);
  ASSERT_TRUE(out.ok()) << std::strerror(errno);
  ASSERT_EQ(::write(out.get(), "line\n", 5), 5);
  char got[8] = {};
  EXPECT_EQ(::read(reader.get(), got, sizeof got), 5);
}

TEST_F(FileOpenTest, RefusedKindsNameTheirErrors) {
  EXPECT_STREQ(RefusedKind(ELOOP), "a symbolic link");
  EXPECT_STREQ(RefusedKind(EISDIR), "a folder");
  EXPECT_STREQ(RefusedKind(kNotRegularFile), "not a regular file");
  EXPECT_EQ(RefusedKind(ENOENT), nullptr);
}

// A path is reached one folder at a time: a link anywhere on the way stops
// it, and the folder found lists what it holds.
TEST_F(FileOpenTest, FolderPathsAreNeverReachedThroughALink) {
  ASSERT_EQ(::mkdir((dir_ / "folder/inner").c_str(), 0700), 0);
  Put(dir_ / "folder/inner/a", "a");
  ASSERT_EQ(::symlink((dir_ / "folder").c_str(), (dir_ / "to-folder").c_str()), 0);

  EXPECT_TRUE(OpenFolder(dir_ / "folder/inner/").ok());
  EXPECT_FALSE(OpenFolder(dir_ / "to-folder/inner").ok());
  EXPECT_FALSE(OpenFolder(dir_ / "to-folder").ok());
  EXPECT_FALSE(OpenFolder(dir_ / "file").ok());
  EXPECT_FALSE(OpenFolder("").ok());
  const UniqueFd folder = OpenFolder(dir_.path());
  ASSERT_TRUE(folder.ok());
  EXPECT_FALSE(OpenFolderAt(folder.get(), "to-folder").ok());
  EXPECT_TRUE(OpenFolderAt(folder.get(), "folder").ok());

  const PathEntry entry = OpenEntry(dir_ / "to-folder/inner/a");
  EXPECT_FALSE(entry.ok());
  const PathEntry direct = OpenEntry(dir_ / "folder/inner/a");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct.name, "a");

  std::set<std::string> names;
  EXPECT_TRUE(ForEachEntry(folder.get(), [&](const char* name) {
    names.insert(name);
    return true;
  }));
  EXPECT_EQ(names, (std::set<std::string>{"file", "fifo", "link", "device", "folder", "socket", "to-folder"}));
}

// An open that a signal interrupts is made again: no open of a file or a
// folder, nor a walk or a listing, fails for it.
TEST_F(FileOpenTest, AnInterruptedOpenIsMadeAgain) {
  const UniqueFd folder = OpenFolder(dir_.path());
  ASSERT_TRUE(folder.ok());
  const char* kind = nullptr;
  const struct {
    const char* what;
    std::string path;  // the open that is interrupted
    std::function<bool()> open;
  } cases[] = {
      {"a file", dir_ / "file", [&] { return OpenFile(dir_ / "file", O_RDONLY).ok(); }},
      {"a file to write", dir_ / "new", [&] { return OpenFile(dir_ / "new", O_WRONLY | O_CREAT, 0600).ok(); }},
      {"a given file", dir_ / "link", [&] { return OpenGivenFile(dir_ / "link", O_RDONLY).ok(); }},
      {"a given output", dir_ / "device", [&] { return OpenGivenOutput(dir_ / "device", O_WRONLY).ok(); }},
      {"a file in a folder", dir_ / "file", [&] { return OpenFileAt(folder.get(), "file", O_RDONLY, 0, &kind).ok(); }},
      {"a folder", dir_ / "folder", [&] { return OpenFolder(dir_ / "folder").ok(); }},
      {"a folder in a folder", dir_ / "folder", [&] { return OpenFolderAt(folder.get(), "folder").ok(); }},
      {"a folder on the way", dir_ / "folder", [&] { return OpenEntry(dir_ / "folder/x").ok(); }},
      {"a listing", dir_ / ".", [&] { return ForEachEntry(folder.get(), [](const char*) { return true; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FileFaults faults(kFaultOpen, c.path, EINTR, 0, 1);
    EXPECT_TRUE(c.open());
    EXPECT_EQ(faults.Failed(), 1);
  }
}

// Emptying a folder removes links, never what they lead to, and empties its
// folders through the descriptors they were opened with.
TEST_F(FileOpenTest, EmptyingAFolderNeverFollowsALink) {
  TempFolder outside("file-open-outside");
  Put(outside / "keep", "kept");
  ASSERT_EQ(::mkdir((dir_ / "folder/deep").c_str(), 0700), 0);
  Put(dir_ / "folder/deep/x", "x");
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir_ / "folder/out").c_str()), 0);
  const UniqueFd folder = OpenFolder(dir_.path());
  ASSERT_TRUE(folder.ok());

  EXPECT_TRUE(EmptyFolder(folder.get()));
  EXPECT_TRUE(ForEachEntry(folder.get(), [](const char* name) {
    ADD_FAILURE() << name << " is left";
    return true;
  }));
  EXPECT_EQ(::access((outside / "keep").c_str(), F_OK), 0);
}

// A removal that a signal interrupts is made again: the folder is emptied
// all the same, files and folders alike.
TEST_F(FileOpenTest, AnInterruptedRemovalIsMadeAgain) {
  ASSERT_EQ(::mkdir((dir_ / "folder/deep").c_str(), 0700), 0);
  Put(dir_ / "folder/deep/x", "x");
  const UniqueFd folder = OpenFolder(dir_ / "folder");
  ASSERT_TRUE(folder.ok());
  const FileFaults faults(kFaultRemove, dir_.path() + "/*", EINTR, 0, 4);
  EXPECT_TRUE(EmptyFolder(folder.get()));
  EXPECT_EQ(faults.Failed(), 4);
  EXPECT_TRUE(ForEachEntry(folder.get(), [](const char* name) {
    ADD_FAILURE() << name << " is left";
    return true;
  }));
}

}  // namespace
