// The real orvalle where a run cannot do its work: a bases folder on a full
// disk, a journal it cannot trust. A failure never reads as success: the
// exit code says it, and no post-update command runs.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/updater_engine/orvalle_fixture.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/transaction/journal_file.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class OrvalleFailureTest : public OrvalleFixture {
 protected:
  void SetUp() override {
    OrvalleFixture::SetUp();
    if (IsSkipped()) return;
    MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", PatternBytes(9000, 2)}});
    MakeVersion(2, {{"daily.zeb", PatternBytes(3300, 5)}, {"main.zeb", PatternBytes(9100, 6)}});
    extraOptions_ = "PostUpdateCmd=touch " + Posted() + "\n";
  }
  std::string Posted() const { return root_ + "posted"; }
  std::string Report() const { return ReadFile(root_ + "report.log"); }
};

// The bases folder on a disk with no room left: the journal cannot be
// written, the update is undone, and the run fails without its post-update
// command; the bases are the old set and no journal.new is left.
TEST_F(OrvalleFailureTest, FullBasesDiskFailsTheRun) {
  Serve(1);
  std::string out;
  ASSERT_EQ(Orvalle(&out), 1) << out;
  ASSERT_TRUE(fs::exists(Posted()));
  fs::remove(Posted());
  const auto before = FileTree(Bases());
  const std::string disk = root_ + "disk/";
  const std::string after = root_ + "after/";
  fs::create_directories(disk);
  fs::create_directories(after);
  // The disk lives in the run's own namespace only: what the run left there
  // is copied out for the test.
  prelude_ = "mount -t tmpfs -o size=1m tmpfs " + disk + " && mkdir " + disk + "bases && cp -a " + Bases() + ". " +
             disk + "bases/ && { dd if=/dev/zero of=" + disk + "filler bs=4k 2>/dev/null; true; } && ";
  epilogue_ = "cp -a " + disk + "bases/. " + after;
  Serve(2);
  ::unlink((root_ + "report.log").c_str());
  WriteConfig(root_ + "updater.conf", disk + "bases/", root_ + "reserve", settings.UpdateServerUrl, extraOptions_);
  EXPECT_EQ(Orvalle(&out, "-p 1234", false), 10) << out;
  EXPECT_FALSE(fs::exists(Posted())) << "the post-update command ran after a failed update";
  const std::string report = Report();
  EXPECT_EQ(report.find("completed successfuly"), std::string::npos);
  EXPECT_NE(report.find("Update 'Mail Gateway' failed"), std::string::npos);
  EXPECT_TRUE(FileTree(after) == before) << "the bases are not the old set, or the journal was left";
}

// A journal the next run cannot trust ends that run with 10 and is left as
// it is: one naming a file outside the folders its transaction may change,
// one in a folder others may write to.
TEST_F(OrvalleFailureTest, UntrustedJournalIsRefused) {
  Serve(1);
  std::string out;
  ASSERT_EQ(Orvalle(&out), 1) << out;
  fs::remove(Posted());
  const std::string victim = root_ + "victim";
  const std::string hidden = JournalFolder(Bases());
  struct Case {
    const char* name;
    JournalRecord record;
    mode_t mode;
    const char* reported;
  } cases[] = {
      {"path outside", {JournalVerb::kAdd, victim, STRING()}, 0700, "outside the folders its transaction may change"},
      {"folder others may write",
       {JournalVerb::kAdd, Bases() + "new.zeb", STRING()},
       0777,
       "Untrusted transaction folder"},
  };
  Serve(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(victim, "precious");
    {
      JournalFile file(Bases());
      ASSERT_TRUE(file.Create({{JournalVerb::kKind, "update", STRING()}}));
      ASSERT_TRUE(file.Append(c.record));
    }
    ::chmod(hidden.c_str(), c.mode);
    const auto before = FileTree(Bases());
    ::unlink((root_ + "report.log").c_str());
    EXPECT_EQ(Orvalle(&out), 10) << out;
    EXPECT_NE(Report().find(c.reported), std::string::npos);
    EXPECT_FALSE(fs::exists(Posted()));
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_TRUE(FileTree(Bases()) == before) << "the run acted on a journal it cannot trust";
    fs::remove_all(hidden);
  }
}

}  // namespace
