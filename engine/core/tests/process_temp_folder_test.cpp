#include "engine/core/file/process_temp_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace
}  // namespace zumio
