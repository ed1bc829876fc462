// The updater's own temporary folders: a later run removes those of runs
// that died, and only those.
#include "updater/frontend/temp_folders.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "updater/frontend/tests/scratch_folder.h"
#include "updater/frontend/updater_config.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A pid that no longer runs: a child that has ended and been reaped.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(TempFoldersTest, RunFoldersOfDeadRunsGoAndNoOthers) {
  TempFolder scratch;
  const std::string base = scratch.path() + "/";
  UpdaterConfig config;
  ASSERT_TRUE(CreateTempDir(config, scratch.path()));
  const std::string own = config.OwnTempDir;
  const std::string elsewhere = base + "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  struct Folder {
    const char* name;
    std::string owner;  // the text of its owner file; none when empty
    bool old;           // made long ago
    bool removed;
  } folders[] = {
      {"orvalleDEAD01", std::to_string(DeadPid()) + " 1\n", false, true},
      {"orvalleREUSE1", std::to_string(::getpid()) + " 1\n", false, true},  // our pid, another start
      {"orvalleYOUNG1", "", false, false},
      {"orvalleOLD001", "", true, true},
      {"orvalleJUNK01", "not a pid\n", true, true},
      {"orvalleshort", std::to_string(DeadPid()) + " 1\n", false, false},
      {"otherDEAD0001", std::to_string(DeadPid()) + " 1\n", false, false},
  };
  for (const Folder& f : folders) {
    const std::string path = base + f.name;
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    WriteText(path + "/work", "x");
    if (!f.owner.empty()) WriteText(path + "/orvalle.pid", f.owner);
    if (f.old) {
      const struct timeval past[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimes(path.c_str(), past), 0);
    }
  }
  // A link named like a run folder is never followed.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (base + "orvalleLINK01").c_str()), 0);
  WriteText(elsewhere + "/orvalle.pid", std::to_string(DeadPid()) + " 1\n");

  RemoveDeadRunFolders(scratch.path());
  for (const Folder& f : folders) EXPECT_EQ(Exists(base + f.name), !f.removed) << f.name;
  EXPECT_TRUE(Exists(own + "orvalle.pid")) << "this run's own folder";
  EXPECT_TRUE(Exists(base + "orvalleLINK01"));
  EXPECT_TRUE(Exists(elsewhere + "/orvalle.pid"));
}

}  // namespace
