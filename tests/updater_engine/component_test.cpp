// Whole descriptions through the engine: a component that fails half-way,
// files without signature text, differences seen from the server's side,
// and which entries apply to the installed product.
#include <sys/stat.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/updater_engine/site_fixture.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/transfer/updater_result.h"

namespace {

using ::testing::Contains;
using ::testing::Not;

class ComponentTest : public ::testing::Test, public SiteFixture {
 protected:
  std::string Published(int version, const std::string& name) { return ReadFile(SitePath(version, "index/" + name)); }
};

// The primary description brings daily.zeb; the part "more.xml" brings three
// files. Version 2 changes all four.
std::string PartProduct() {
  return "\"application\": \"1234\", \"local_path\": \"%BaseFolder%\", \"files\": [{\"name\": \"daily.zeb\"}], "
         "\"parts\": [{\"description\": \"more.xml\", \"files\": [{\"name\": \"more1.zeb\"}, "
         "{\"name\": \"more2.zeb\"}, {\"name\": \"more3.zeb\"}]}]";
}
std::map<std::string, std::string> PartFiles(int seed) {
  return {{"daily.zeb", PatternBytes(3000, seed)},
          {"more1.zeb", PatternBytes(1000, seed + 1)},
          {"more2.zeb", PatternBytes(1100, seed + 2)},
          {"more3.zeb", PatternBytes(1200, seed + 3)}};
}

TEST_F(ComponentTest, FailureInTheMiddleOfAComponentRollsItBackByteForByte) {
  MakeVersionFromJson(1, PartFiles(1), PartProduct());
  MakeVersionFromJson(2, PartFiles(20), PartProduct());
  Serve(1);
  ASSERT_EQ(RunUpdate(), kUpdaterOk);
  const auto before = BaseFiles();
  Serve(2);
  EngineRecord record;
  // When the transaction starts, the second file of the part no longer is
  // what was downloaded and checked: its install fails after the first
  // file of the part was replaced.
  record.onMessage = [&](int type, int code) {
    if (type != 0 || code != 21) return;
    const std::string downloaded = settings.TempPath + "1234" + Bases() + "more2.zeb";
    ASSERT_TRUE(ReadFile(downloaded) == Published(2, "more2.zeb"));
    FlipByte(downloaded, 10);
  };
  // The run stays a success for the component that applied, and says
  // which one did not.
  EXPECT_EQ(RunUpdate(&record), kUpdaterOk);
  EXPECT_THAT(record.events, Contains("UPD_ComponentRolledBack Name=" + Bases() + "more.xml"));
  EXPECT_THAT(record.events, Contains("UPD_FileRolledBack Filename=" + Bases() + "more1.zeb"));
  for (const char* name : {"more1.zeb", "more2.zeb", "more3.zeb", "more.xml"})
    EXPECT_TRUE(ReadFile(Bases() + name) == before.at(name)) << name << " not restored";
  EXPECT_TRUE(ReadFile(Bases() + "daily.zeb") == Published(2, "daily.zeb"));
  for (const ChangedFile& c : lists.ChangedFiles) EXPECT_EQ(c.Entry.Filename.find("more"), std::string::npos);
}

}  // namespace
