// Open copies: another user runs the copy of a program it cannot reach.
#include "common/testing/open_copies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string Content(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// The exit status of the program run as "nobody".
int RunAsNobody(const std::string& program) {
  const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups " + program + " 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program in a folder only its owner may enter, as in a clone under a home
// of mode 0700: its copy is open to every user, and another user runs it.
TEST(OpenCopies, AnotherUserRunsTheCopyOfAProgramItCannotReach) {
  const TempFolder private_folder;  // mode 0700
  const std::string program = private_folder / "program.sh";
  std::ofstream(program) << "#!/bin/sh\nexit 7\n";
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  std::string folder;
  {
    OpenCopies copies;
    folder = copies.path();
    const std::string copy = copies.Add(program);
    EXPECT_EQ(fs::path(copy).parent_path(), fs::path(folder));
    EXPECT_EQ(fs::path(copy).filename(), "program.sh");
    EXPECT_EQ(ModeOf(folder), 0755u);
    EXPECT_EQ(ModeOf(copy), 0755u);
    EXPECT_EQ(Content(copy), Content(program));
    EXPECT_THROW(copies.Add(private_folder / "missing"), std::runtime_error);
    if (::geteuid() == 0) {
      EXPECT_EQ(RunAsNobody(copy), 7);
      EXPECT_NE(RunAsNobody(program), 7) << "nobody ran the program inside the private folder";
    }
    const std::string self = copies.AddSelf();
    EXPECT_EQ(ModeOf(self), 0755u);
    EXPECT_GT(fs::file_size(self), 0u);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
}

}  // namespace
