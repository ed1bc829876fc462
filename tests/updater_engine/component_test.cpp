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
  // The run fails, says which component did not apply, and puts the one
  // that did back too: the bases stay wholly the set they were.
  EXPECT_EQ(RunUpdate(&record), kUpdaterLocalFileFailed);
  EXPECT_THAT(record.events, Contains("UPD_ComponentRolledBack Name=" + Bases() + "more.xml"));
  EXPECT_THAT(record.events, Contains("UPD_FileRolledBack Filename=" + Bases() + "more1.zeb"));
  EXPECT_TRUE(BaseFiles() == before) << "a file of the failed run stayed";
}

// Entries conditioned on language, product version and operating system,
// against a product in "English", version 5.0, on Linux 6.1.
TEST_F(ComponentTest, OnlyEntriesThatApplyToTheProductInstall) {
  struct Case {
    const char* name;
    const char* conditions;
    bool applies;
  } cases[] = {
      {"plain.zeb", "", true},
      {"eng.zeb", ", \"languages\": [\"Eng\"]", true},
      {"ger.zeb", ", \"languages\": [\"German\"]", false},
      {"anylang.zeb", ", \"languages\": [\"\"]", true},
      {"v500.zeb", ", \"app_versions\": [\"5.0.0\"]", true},
      {"v49.zeb", ", \"app_versions\": [\"4.9\", \"4.8\"]", false},
      {"v51.zeb", ", \"app_versions\": [\"4.0\", \"5.1\"]", true},
      {"linux6.zeb", ", \"os\": {\"Linux\": [\"6\"]}", true},
      {"linux5.zeb", ", \"os\": {\"Linux\": [\"5.10\"]}", false},
      {"bsd.zeb", ", \"os\": {\"FreeBSD\": []}", false},
  };
  std::map<std::string, std::string> files;
  std::string entries;
  for (const Case& c : cases) {
    files[c.name] = PatternBytes(700, static_cast<int>(files.size()) + 1);
    entries += std::string(entries.empty() ? "" : ", ") + "{\"name\": \"" + c.name + "\"" + c.conditions + "}";
  }
  files["gerpart.zeb"] = PatternBytes(800, 40);
  const std::string parts =
      ", \"parts\": [{\"description\": \"ger.xml\", \"languages\": [\"German\"], "
      "\"files\": [{\"name\": \"gerpart.zeb\"}]}]";
  const std::string body = "\"application\": \"1234\", \"local_path\": \"%BaseFolder%\", \"files\": [";
  MakeVersionFromJson(1, files, body + entries + "]" + parts);
  Serve(1);
  ASSERT_EQ(RunUpdate(), kUpdaterOk);
  auto installed = BaseFiles();
  for (const Case& c : cases) {
    EXPECT_EQ(installed.count(c.name) != 0, c.applies) << c.name;
    if (c.applies) {
      EXPECT_TRUE(installed[c.name] == Published(1, c.name)) << c.name;
    }
  }
  EXPECT_FALSE(installed.count("gerpart.zeb") || installed.count("ger.xml")) << "part for another language";

  // Version 2 turns eng.zeb into a German file: it no longer applies, and
  // the installed copy goes.
  std::string moved = entries;
  moved.replace(moved.find("[\"Eng\"]"), 7, "[\"German\"]");
  MakeVersionFromJson(2, files, body + moved + "]" + parts);
  Serve(2);
  ASSERT_EQ(RunUpdate(), kUpdaterOk);
  installed = BaseFiles();
  EXPECT_FALSE(installed.count("eng.zeb"));
  EXPECT_TRUE(installed.count("plain.zeb") && installed.count("v51.zeb"));
}

}  // namespace
