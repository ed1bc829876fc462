// orvalle -r, -u and -x against sites served by nginx.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/updater_engine/orvalle_fixture.h"
#include "updater/model/tests/model_test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using OrvalleRollbackTest = OrvalleFixture;

TEST_F(OrvalleRollbackTest, RollbackAfterTwoUpdatesBringsTheFirstBack) {
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", PatternBytes(9000, 2)}});
  MakeVersion(2, {{"daily.zeb", PatternBytes(3300, 5)}, {"main.zeb", PatternBytes(9100, 6)}});
  extraOptions_ = "PostUpdateCmd=echo ran >> " + root_ + "post\n";
  const std::string reserve = root_ + "reserve/";
  std::string out;
  Serve(1);
  ASSERT_EQ(Orvalle(&out), 1) << out;
  const auto first = FileTree(Bases());
  // A first installation replaced nothing: there is no update to roll back.
  EXPECT_EQ(Orvalle(&out, "-r -p 1234"), 10) << out;
  EXPECT_TRUE(FileTree(Bases()) == first);

  Serve(2);
  ASSERT_EQ(Orvalle(&out), 1) << out;
  const auto second = FileTree(Bases());
  // The lists file names the last update, but its reserve copies are gone.
  const auto kept = FileTree(reserve);
  std::filesystem::remove_all(reserve + std::string(StripLeadingSlash(Bases())));
  EXPECT_EQ(Orvalle(&out, "-r -p 1234"), 12) << out;
  EXPECT_TRUE(FileTree(Bases()) == second);
  for (const auto& [name, content] : kept) {
    std::filesystem::create_directories(std::filesystem::path(reserve + name).parent_path());
    WriteFile(reserve + name, content);
  }

  const std::string description = reserve + std::string(StripLeadingSlash(Bases())) + "master.xml";
  const std::string good = ReadFile(description);
  FlipByte(description, good.size() - 5);
  const auto reserved = FileTree(reserve);
  EXPECT_EQ(Orvalle(&out, "-r -p 1234"), 10) << out;
  EXPECT_TRUE(FileTree(Bases()) == second);
  EXPECT_TRUE(FileTree(reserve) == reserved);
  WriteFile(description, good);

  EXPECT_EQ(Orvalle(&out, "-r -p 1234"), 1) << out;
  EXPECT_TRUE(FileTree(Bases()) == first) << "bases differ from the first site";
  EXPECT_TRUE(FileTree(reserve).empty());
  EXPECT_EQ(ReadFile(root_ + "post"), "ran\nran\nran\n");
}

TEST_F(OrvalleRollbackTest, MirrorServesASecondConfiguration) {
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", PatternBytes(9000, 2)}});
  Serve(1);
  const std::string mirror = root_ + "mirror/";
  ::mkdir(mirror.c_str(), 0755);
  std::string out;
  ASSERT_EQ(Orvalle(&out, "-u " + mirror + " -p 1234"), 1) << out;
  for (const char* name : {"master.xml", "daily.zeb", "main.zeb"})
    EXPECT_TRUE(ReadFile(mirror + "index/" + name) == ReadFile(SitePath(1, std::string("index/") + name))) << name;
  EXPECT_FALSE(std::filesystem::exists(mirror + ".closed"));
  EXPECT_TRUE(ReadFile(Bases() + "daily.zeb") == ReadFile(SitePath(1, "index/daily.zeb")));

  // The second configuration names the mirror as a plain local path.
  const std::string bases2 = root_ + "bases2/";
  for (const char* dir : {"bases2", "reserve2"}) ::mkdir((root_ + dir).c_str(), 0755);
  WriteConfig(root_ + "second.conf", bases2, root_ + "reserve2", mirror);
  ASSERT_EQ(Orvalle(&out, "-c " + root_ + "second.conf -p 1234", false), 1) << out;
  for (const char* name : {"master.xml", "daily.zeb", "main.zeb"})
    EXPECT_TRUE(ReadFile(bases2 + name) == ReadFile(SitePath(1, std::string("index/") + name))) << name;

  // A lock naming a running orvalle (here a program of that name; its pid
  // used again since the run that made the lock ended) is as stale as one
  // naming a process of another program (pid 1): the run holds the mirror
  // folder's run lock, so no other run of this host works there. Each is
  // replaced, and the mirror is served.
  const std::string fake = root_ + "fake/orvalle";
  std::filesystem::create_directories(root_ + "fake");
  ASSERT_TRUE(std::filesystem::copy_file("/bin/sleep", fake));
  std::fflush(nullptr);
  const pid_t live = ::fork();
  if (live == 0) {
    ::execl(fake.c_str(), "orvalle", "600", static_cast<char*>(nullptr));
    ::_exit(99);
  }
  for (std::error_code error; std::filesystem::read_symlink("/proc/" + std::to_string(live) + "/exe", error) != fake;) {
    ASSERT_EQ(::waitpid(live, nullptr, WNOHANG), 0) << "the stand-in ended";
    ::usleep(1000);
  }
  const struct {
    std::string pid;
    std::string why;
  } stale[] = {
      {std::to_string(live), "holds no run lock of the folder, this run does"},
      {"1", "is no running orvalle"},
  };
  for (const auto& lock : stale) {
    SCOPED_TRACE(lock.pid);
    WriteFile(mirror + ".closed", lock.pid + "\n");
    EXPECT_EQ(Orvalle(&out, "-x " + mirror + " -p 1234"), 0) << out;
    EXPECT_THAT(ReadFile(root_ + "report.log"),
                HasSubstr("The lock file " + mirror + ".closed is no lock of a running orvalle (process " + lock.pid +
                          " " + lock.why + "): it is replaced"));
    EXPECT_THAT(ReadFile(root_ + "report.log"), Not(HasSubstr("Can't lock retranslation dir, giving up")));
    EXPECT_FALSE(std::filesystem::exists(mirror + ".closed"));
  }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
}

}  // namespace
