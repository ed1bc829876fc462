// Test folders: private under TMPDIR, removed with their contents, and
// never followed through a link.
#include "common/testing/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Sets TMPDIR for the object's life.
class TmpdirSetting {
 public:
  explicit TmpdirSetting(const std::string& value) {
    // The value is copied because the setenv that follows may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpdirSetting() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set, which differs from set to an empty string: the destructor then
  // unsets it.
  std::optional<std::string> old_;
};

TEST(TempFolder, IsPrivateUnderTmpdirAndGoesWithEverythingInIt) {
  TempFolder outer;
  std::string inner_path;
  {
    // outer was made before this, under the earlier TMPDIR, so only inner lands inside it.
    TmpdirSetting tmpdir(outer.path());
    TempFolder inner("probe");
    inner_path = inner.path();
    EXPECT_EQ(fs::path(inner_path).parent_path(), fs::path(outer.path()));
    // rfind from position 0 can match only at the start, so 0 means the name begins with "probe.".
    EXPECT_EQ(fs::path(inner_path).filename().string().rfind("probe.", 0), 0u);
    struct stat st;
    ASSERT_EQ(lstat(inner_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(inner / "a", inner_path + "/a");

    // A read-only folder with a file in it, as the updater's tests leave.
    fs::create_directories(inner / "ro/deep");
    std::ofstream(inner / "ro/deep/file") << "x";
    chmod((inner / "ro/deep").c_str(), 0500);
    // The outer mode comes last, since with mode 0 an ordinary user could no longer reach deep to
    // change it. Removal has to open both folders up: ro to be entered at all, deep to let its
    // file be unlinked.
    chmod((inner / "ro").c_str(), 0);
  }
  // symlink_status does not follow links, so even a dangling link left at the path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(inner_path)));
}

TEST(TempFolder, RemovalNeverFollowsALink) {
  TempFolder outside;
  std::ofstream(outside / "keep") << "x";
  fs::create_directory(outside / "sub");
  std::ofstream(outside / "sub/keep") << "x";
  std::string path;
  {
    TempFolder folder;
    path = folder.path();
    // Links to a folder and to a file lie at the top, and one more lies a level down, so the
    // recursive step is tested as well.
    fs::create_directory_symlink(outside.path(), folder / "to-folder");
    fs::create_symlink(outside / "keep", folder / "to-file");
    fs::create_directory(folder / "sub");
    fs::create_directory_symlink(outside / "sub", folder / "sub/link");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // Both files are reachable through the removed links, so a clean-up that followed one would have
  // deleted them.
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(outside / "sub/keep"));
}

TEST(TempFolder, RemoveTreeTakesAFileOrNothing) {
  TempFolder folder;
  std::ofstream(folder / "f") << "x";
  EXPECT_TRUE(RemoveTree(folder / "f"));
  EXPECT_FALSE(fs::exists(folder / "f"));
  // A path that does not exist counts as removed, but an empty path is refused before any call is
  // made.
  EXPECT_TRUE(RemoveTree(folder / "never-there"));
  EXPECT_FALSE(RemoveTree(""));
}

TEST(TempFolder, AFolderThatCannotBeMadeThrows) {
  TmpdirSetting tmpdir("/nonexistent-folder-for-the-test");
  // mkdtemp does not create missing parent folders, so the constructor throws. tmpdir puts the old
  // setting back when the test ends.
  EXPECT_THROW(TempFolder folder, std::runtime_error);
}

}  // namespace
