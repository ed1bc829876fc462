// The engine's temporary folders: a killed scanner's files, folders of gone
// processes, and the sweep by owner and name.
#include "engine/core/file/process_temp_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/core/file/file_layer.h"

namespace zumio {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

pid_t ReapedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A child that waits until it is killed.
pid_t SleepingChild() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

TEST(ProcessTempFolder, AKilledScannersFilesAreRemovedByItsParent) {
  ASSERT_FALSE(PrivateTempFolder().empty());
  const std::string outside = ::testing::TempDir() + "/outside-" + std::to_string(::getpid());
  Touch(outside);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!EnterProcessTempFolder()) ::_exit(1);
    char folder[512];
    if (GetTempPath(sizeof folder, folder) == 0 || folder != ProcessTempFolder(::getpid())) ::_exit(2);
    char name[512];
    GetTempFileName(folder, "ZEB", 0, name, sizeof name);
    HANDLE h = CreateFile(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    uint32_t n = 0;
    if (!WriteFile(h, "data", 4, &n, nullptr) || !SpillNode(h)) ::_exit(3);
    // What a compromised scanner could leave: a link out and a folder.
    if (::symlink(outside.c_str(), (std::string(folder) + "/link").c_str()) != 0) ::_exit(4);
    ::mkdir((std::string(folder) + "/sub").c_str(), 0700);
    Touch(std::string(folder) + "/sub/file");
    (void)!::write(ready[1], "k", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::string folder = ProcessTempFolder(child);
  ASSERT_TRUE(Exists(folder + "/link"));
  EXPECT_TRUE(RemoveProcessTempFolder(child));
  EXPECT_FALSE(Exists(folder));
  EXPECT_TRUE(Exists(outside));                 // the link was removed, not followed
  EXPECT_TRUE(RemoveProcessTempFolder(child));  // nothing left is no failure
  ::unlink(outside.c_str());
}

TEST(ProcessTempFolder, StartUpRemovesTheFoldersOfProcessesThatAreGone) {
  ASSERT_FALSE(PrivateTempFolder().empty());
  const pid_t dead = ReapedPid();
  const pid_t live = SleepingChild();
  ASSERT_GT(live, 0);
  ASSERT_EQ(::mkdir(ProcessTempFolder(dead).c_str(), 0700), 0);
  Touch(ProcessTempFolder(dead) + "/ZEB1.tmp");
  ASSERT_EQ(::mkdir(ProcessTempFolder(live).c_str(), 0700), 0);

  // Private folders of earlier daemons beside ours.
  std::string base = ::testing::TempDir() + "/staleXXXXXX";
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  const std::string dead_private = base + "/zumtmp." + std::to_string(dead) + ".abcdef";
  const std::string live_private = base + "/zumtmp." + std::to_string(live) + ".abcdef";
  const std::string unrelated = base + "/zumtmp.other";
  // The engine manager's socket folder of a daemon killed with SIGKILL.
  const std::string dead_sockets = base + "/zumengine." + std::to_string(dead) + ".abcdef";
  for (const std::string& folder : {dead_private, live_private, unrelated, dead_sockets})
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  Touch(dead_private + "/p1");

  const char* old_tmp = std::getenv("TMP");
  const std::string saved = old_tmp != nullptr ? old_tmp : "";
  ::setenv("TMP", base.c_str(), 1);
  const int removed = RemoveStaleTempFolders();
  EXPECT_TRUE(Exists(dead_sockets));  // another prefix: left to its owner's sweep
  EXPECT_EQ(RemoveStaleFoldersNamed("zumengine."), 1);
  EXPECT_FALSE(Exists(dead_sockets));
  old_tmp != nullptr ? ::setenv("TMP", saved.c_str(), 1) : ::unsetenv("TMP");

  EXPECT_EQ(removed, 2);
  EXPECT_FALSE(Exists(ProcessTempFolder(dead)));
  EXPECT_FALSE(Exists(dead_private));
  EXPECT_TRUE(Exists(ProcessTempFolder(live)));
  EXPECT_TRUE(Exists(live_private));
  EXPECT_TRUE(Exists(unrelated));

  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  EXPECT_TRUE(RemoveProcessTempFolder(live));
  for (const std::string& folder : {live_private, unrelated}) ::rmdir(folder.c_str());
  ::rmdir(base.c_str());
}

// A folder a daemon made and handed to the user its engine runs as is swept
// at the next start too; nothing but the exact name of a dead process's
// folder is touched, and a link is removed as a link.
TEST(ProcessTempFolder, SweepTakesFoldersOfTheGivenOwnersWithTheExactNameOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  constexpr uid_t kEngineUser = 4242;
  std::string base = ::testing::TempDir() + "/ownersXXXXXX";
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  const pid_t dead = ReapedPid();
  const pid_t live = SleepingChild();
  ASSERT_GT(live, 0);
  const std::string dead_name = "zumengine." + std::to_string(dead);
  std::string outside = ::testing::TempDir() + "/outsideXXXXXX";
  ASSERT_NE(::mkdtemp(outside.data()), nullptr);
  Touch(outside + "/kept");
  struct Case {
    std::string name;
    uid_t owner;
    bool removed;
  };
  const Case cases[] = {
      {dead_name + ".Ab3xYz", kEngineUser, true},
      {dead_name + ".b4c5d6", ::geteuid(), true},
      {dead_name + ".c4c5d6", 4343, false},                                   // another user's
      {"zumengine." + std::to_string(live) + ".d4c5d6", kEngineUser, false},  // still running
      {dead_name + ".abcdefg", kEngineUser, false},                           // not mkdtemp's end
      {dead_name + ".ab-def", kEngineUser, false},                            // not mkdtemp's end
      {dead_name + "x.abcdef", kEngineUser, false},                           // not a pid
  };
  for (const Case& c : cases) {
    const std::string path = base + "/" + c.name;
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << c.name;
    Touch(path + "/socket");
    ASSERT_EQ(::symlink(outside.c_str(), (path + "/out").c_str()), 0);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
  }
  const std::string linked = base + "/" + dead_name + ".lnk123";
  ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);

  EXPECT_EQ(RemoveStaleFoldersNamed("zumengine.", base, {::geteuid(), kEngineUser}), 2);
  for (const Case& c : cases) EXPECT_EQ(Exists(base + "/" + c.name), !c.removed) << c.name;
  EXPECT_TRUE(Exists(outside + "/kept"));

  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  std::filesystem::remove_all(base);
  std::filesystem::remove_all(outside);
}

}  // namespace
}  // namespace zumio
