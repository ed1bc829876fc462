// Postponed entries through whole descriptions: what a run offers, what an
// administrator asked for, and how a failed request leaves the lists.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/updater_engine/site_fixture.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/transfer/updater_result.h"

namespace {

using ::testing::Contains;
using ::testing::UnorderedElementsAre;

// A mandatory base, an optional base, a patch and an optional part holding
// one optional base: only the first and the part's description install by
// default; the other three are offered.
const char* kOfferingProduct =
    "\"application\": \"1234\", \"local_path\": \"%BaseFolder%\", "
    "\"files\": [{\"name\": \"daily.zeb\"}, {\"name\": \"extra.zeb\", \"obligation\": \"optional\"}, "
    "{\"name\": \"fix.bin\", \"type\": \"patch\"}], "
    "\"parts\": [{\"description\": \"more.xml\", \"obligation\": \"optional\", "
    "\"files\": [{\"name\": \"more.zeb\", \"obligation\": \"optional\"}]}]";

class PostponedTest : public ::testing::Test, public SiteFixture {
 protected:
  void SetUp() override {
    settings.UpdateFileKinds = {true, true, false, false};
    settings.AllowPatches = true;
    MakeVersionFromJson(1,
                        {{"daily.zeb", PatternBytes(3000, 1)},
                         {"extra.zeb", PatternBytes(2000, 2)},
                         {"fix.bin", PatternBytes(500, 3)},
                         {"more.zeb", PatternBytes(1500, 4)}},
                        kOfferingProduct);
    Serve(1);
    ASSERT_EQ(RunUpdate(), kUpdaterOk);
  }
  static std::vector<std::string> Names(const std::vector<UpdateInfo::FileInfo>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.Filename);
    return out;
  }
  UpdateInfo::FileInfo Offered(const std::string& name) {
    for (const auto& e : lists.AvailableEntries)
      if (e.Filename == name) return e;
    ADD_FAILURE() << name << " not on offer";
    return {};
  }
  bool Installed(const std::string& name) {
    const auto files = BaseFiles();
    return files.count(name) != 0 && files.at(name) == ReadFile(SitePath(1, "index/" + name));
  }
};

TEST_F(PostponedTest, FirstRunOffersWhatItDoesNotInstall) {
  EXPECT_TRUE(Installed("daily.zeb"));
  EXPECT_TRUE(Installed("more.xml"));
  for (const char* name : {"extra.zeb", "fix.bin", "more.zeb"}) EXPECT_FALSE(BaseFiles().count(name)) << name;
  EXPECT_THAT(Names(lists.AvailableEntries), UnorderedElementsAre("extra.zeb", "fix.bin", "more.zeb"));
  EXPECT_TRUE(lists.ToLoadEntries.empty());
}

TEST_F(PostponedTest, RequestedEntriesLoadAndUnknownOnesAreDropped) {
  UpdateInfo::FileInfo part;  // the part is asked for by its description
  part.UpdateType = kUpdateTypeDesc;
  part.LocalPath = Bases();
  part.Filename = "more.xml";
  UpdateInfo::FileInfo gone = Offered("extra.zeb");
  gone.Filename = "gone.zeb";
  lists.ToLoadEntries = {Offered("extra.zeb"), part, Offered("fix.bin"), gone};

  EngineRecord record;
  ASSERT_EQ(RunUpdate(&record), kUpdaterOk);
  for (const char* name : {"extra.zeb", "more.zeb", "fix.bin"}) EXPECT_TRUE(Installed(name)) << name;
  EXPECT_THAT(record.events, Contains("UPD_Error Body=150 UpdateInfoEntry=" + Bases() + "gone.zeb"));
  EXPECT_THAT(Names(lists.ToLoadEntries), UnorderedElementsAre("extra.zeb", "more.xml", "fix.bin"));
  EXPECT_TRUE(lists.AvailableEntries.empty());
  std::vector<std::string> added;
  for (const ChangedFile& c : lists.ChangedFiles)
    if (c.ChangeStatus == kChangeAdded) added.push_back(c.Entry.Filename);
  EXPECT_THAT(added, UnorderedElementsAre("extra.zeb", "more.zeb", "fix.bin"));
  // The loaded patch waits in the patch list and is applied once.
  EXPECT_THAT(Names(lists.PatchEntries), UnorderedElementsAre("fix.bin"));
  EXPECT_EQ(std::count(record.events.begin(), record.events.end(), "ApplyPatch fix.bin"), 1);
}

TEST_F(PostponedTest, RequestThatCannotBeDownloadedLeavesTheOfferAsItWas) {
  const auto offered = Names(lists.AvailableEntries);
  ASSERT_EQ(::unlink(SitePath(1, "index/extra.zeb").c_str()), 0);
  // A single server gets a wait after each of the first three failures; a
  // site of the sites list is not asked again.
  struct Case {
    bool sitesList;
    long waits;
  } cases[] = {{false, 3}, {true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sitesList ? "sites list" : "single server");
    settings.UseSitesList = c.sitesList;
    if (c.sitesList)
      WriteSigned(Bases() + "updcfg.xml",
                  "<?xml version=\"1.0\"?>\n<UpdaterSettingsSection>\n"
                  "<UpdateFileDescription Filename=\"master.xml\" RelativeSrvPath=\"index\"/>\n<sites_list>\n"
                  "<site url=\"" +
                      settings.UpdateServerUrl + "\"/>\n</sites_list>\n</UpdaterSettingsSection>\n");
    lists.ToLoadEntries = {Offered("extra.zeb")};
    EngineRecord record;
    EXPECT_EQ(RunUpdate(&record), kUpdaterOk);  // the update itself had nothing to fail
    EXPECT_FALSE(BaseFiles().count("extra.zeb"));
    EXPECT_EQ(std::count(record.messages.begin(), record.messages.end(), "0:39"), c.waits);
    EXPECT_THAT(Names(lists.ToLoadEntries), UnorderedElementsAre("extra.zeb"));
    EXPECT_EQ(Names(lists.AvailableEntries), offered);
  }
}

}  // namespace
