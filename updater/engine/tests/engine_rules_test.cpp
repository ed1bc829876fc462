// The engine's rules that need no source: identity, versions, operating
// systems, applicability and patch bookkeeping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "updater/engine/updater.h"
#include "updater/transfer/updater_result.h"

namespace {

// Exercises the updater's decision rules against in-memory facilities, with no network or update
// source. Each facility class hands out a pointer to its own public data through Get, so what a
// test writes there is what the engine reads. RuleUpdater installs the three facilities with a
// baseline product, and its typed pointers let a test change settings, lists or product data
// between calls. The tests then call single rules directly and check the return value, the queued
// messages or the lists left behind.
class Settings : public UpdaterSettings {
 public:
  Settings() : UpdaterSettings("", "", "Updater", nullptr) {}
  UpdaterSettingsData* Get() override { return &data; }
  UpdaterSettingsData data;
};

class Lists : public UpdaterLists {
 public:
  Lists() : UpdaterLists("", "", "Updater", nullptr, false) {}
  UpdaterListsData* Get() override { return &data; }
  // Reports success without storing anything; the lists exist only in data.
  bool Save(const UpdateInfo&) override { return true; }
  UpdaterListsData data;
};

class Product : public ProductConfiguration {
 public:
  ProductConfigurationData* Get() override { return &data; }
  bool CheckVariable(const STRING&, const STRING&) override { return true; }
  int ApplyVariable(const STRING&, const STRING&, const STRING&) override { return 0; }
  int SetVersion(const STRING&, const STRING&, const STRING&) override { return 0; }
  ProductConfigurationData data;
};

// An Updater whose facilities the test fills directly.
class RuleUpdater : public Updater {
 public:
  // The default id makes ProductId "1234", which the "own application" case below relies on. The
  // null second argument leaves the updater without callbacks.
  explicit RuleUpdater(const STRING& id = "1234:5.0") : Updater(id, nullptr) {
    // The leading :: is needed because inside this class the plain name Settings finds the
    // inherited member, not the type. The same holds for Lists and Product.
    Settings = settings = new ::Settings();
    UpdateLists = lists = new ::Lists();
    ProductConfig = product = new ::Product();
    product->data.Language = "English";
    product->data.ProductVersion = "5.0";
    product->data.OsName = "linux";
    product->data.OsVersion = "2.4.20";
    // The component and version cases below are all measured against this installed version,
    // 5.0.1.3.
    product->data.Components = {{"ZOZ", "5.0.1.3"}};
  }
  ::Settings* settings;
  ::Lists* lists;
  ::Product* product;
};

// The id is cut at its first colon only, so "1234:5.0:7" keeps "5.0:7" as the version, and an id
// without a colon has an empty version.
TEST(UpdaterObject, SplitsTheProductIdAndRefusesRunsWithoutFacilities) {
  struct {
    const char* id;
    const char* product;
    const char* version;
  } cases[] = {{"1234", "1234", ""}, {"1234:5.0:7", "1234", "5.0:7"}, {":5.0", "", "5.0"}};
  for (const auto& c : cases) {
    Updater updater(c.id, nullptr);
    EXPECT_EQ(updater.ProductId, c.product) << c.id;
    EXPECT_EQ(updater.ProductVersion, c.version) << c.id;
  }
  // This object lacks both a product id and its facilities; the result shows that the id is
  // checked first.
  EXPECT_EQ(Updater(":5.0", nullptr).RunUpdate(false), kUpdaterNoProductId);
  Updater bare("1234", nullptr);
  EXPECT_EQ(bare.RunUpdate(false), kUpdaterFacilityMissing);
}

TEST(UpdaterObject, MessagesWithoutCallbacksAreQueued) {
  RuleUpdater rules;
  // Even a wait of zero length reports its start, both ends of its progress and its completion.
  rules.CancellableSleep(0);
  std::vector<int> codes;
  for (Message m; rules.Queue->Pop(m);) codes.push_back(m.GetCode());
  EXPECT_EQ(codes, (std::vector<int>{39, 0, 100, 62}));  // stage, 0 %, 100 %, done
}

TEST(Versions, CompareOverTheCommonPositions) {
  struct {
    const char* a;
    const char* b;
    bool exact;
    bool result;
  } cases[] = {
      {"5.0.1.3", "5.0.2.0", false, true}, {"5.0.2.0", "5.0.1.3", false, false},
      {"5.0", "5.0.9.9", true, true},      {"", "1.0", false, true},
      {"5.0.1", "5.0.1.3", true, true},    {"5.1", "5.0", true, false},
      {"abc", "abc", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b, c.exact), c.result) << c.a << " " << c.b;
}

// An empty list accepts any system. Otherwise the name must be listed and the version must start
// with a listed prefix, so 2.4.20 passes under "2.4" and fails under "2.6".
TEST(Versions, OperatingSystemsMatchByNameAndVersionPrefix) {
  const std::vector<OsVersions> other = {{"bsd", {}}};
  const std::vector<OsVersions> linux24 = {{"bsd", {}}, {"linux", {"2.4"}}};
  const std::vector<OsVersions> linux26 = {{"linux", {"2.6"}}};
  EXPECT_TRUE(OsMatches("linux", "2.4.20", {}));
  EXPECT_FALSE(OsMatches("linux", "2.4.20", other));
  EXPECT_TRUE(OsMatches("linux", "2.4.20", linux24));
  EXPECT_FALSE(OsMatches("linux", "2.4.20", linux26));
}

// Each case changes a fresh default entry, which is itself applicable, so a refusal comes from the
// one property the case sets.
TEST(Applicability, LanguageApplicationComponentAndVersions) {
  RuleUpdater u;
  auto entry = [] { return UpdateInfo::FileInfo(); };
  struct {
    const char* name;
    std::function<void(UpdateInfo::FileInfo&)> set;
    bool applicable;
  } cases[] = {
      {"plain", [](auto&) {}, true},
      {"Eng prefix", [](auto& e) { e.LocLang = {"Eng"}; }, true},
      {"German", [](auto& e) { e.LocLang = {"German"}; }, false},
      {"empty language", [](auto& e) { e.LocLang = {""}; }, true},
      {"other application", [](auto& e) { e.ApplicationID = "99"; }, false},
      {"own application", [](auto& e) { e.ApplicationID = "1234"; }, true},
      {"unknown component", [](auto& e) { e.ComponentID = "XX"; }, false},
      {"component newer than from",
       [](auto& e) {
         e.ComponentID = "ZOZ";
         e.FromCompVersion = {"5.0.0"};
       },
       false},
      {"component not newer",
       [](auto& e) {
         e.ComponentID = "ZOZ";
         e.FromCompVersion = {"5.0.2"};
       },
       true},
      {"app version",
       [](auto& e) {
         // One matching version in the list is enough: 5.0 is the installed product version, while
         // 4.0 alone is refused in the next case.
         e.FromAppVersion = {"4.0", "5.0"};
       },
       true},
      {"old app version only", [](auto& e) { e.FromAppVersion = {"4.0"}; }, false},
      {"other os",
       [](auto& e) {
         e.OS = {{"bsd", {}}};
       },
       false},
  };
  for (const auto& c : cases) {
    UpdateInfo::FileInfo e = entry();
    c.set(e);
    EXPECT_EQ(u.IsEntryApplicable(e), c.applicable) << c.name;
  }
  u.settings->data.Retranslation = true;
  u.settings->data.RetranslateProductOnly = true;
  UpdateInfo::FileInfo unknown;
  unknown.ApplicationID = "77";
  EXPECT_FALSE(u.IsEntryApplicable(unknown));
  // Indexing creates a default entry under "77"; the presence of the key is enough to admit that
  // application.
  u.settings->data.Applications["77"];
  EXPECT_TRUE(u.IsEntryApplicable(unknown));
}

UpdateInfo::FileInfo Patch(const char* name, bool restart = false) {
  UpdateInfo::FileInfo e;
  e.UpdateType = kUpdateTypePatch;
  e.Filename = name;
  e.LocalPath = "/p/";
  e.RestartSystem = restart;
  return e;
}

class ApplyingUpdater : public RuleUpdater {
 public:
  // Records the file name in place of applying anything, so a test can see which patches were
  // chosen and in what order.
  bool ApplyPatch(const UpdateInfo::FileInfo& e) override {
    applied.push_back(e.Filename);
    return succeed;
  }
  bool succeed = true;
  std::vector<std::string> applied;
};

TEST(Patches, OnePatchPerCallAndFailuresRecorded) {
  ApplyingUpdater u;
  u.lists->data.PatchEntries = {Patch("a"), Patch("b")};
  EXPECT_EQ(u.ApplyPatches(false), kUpdaterOk);
  EXPECT_TRUE(u.applied.empty());
  // Only the true argument lets a patch be applied. The first one, "a", moves from PatchEntries to
  // AppliedEntries, and "b" waits for a later call.
  EXPECT_EQ(u.ApplyPatches(true), kUpdaterOk);
  EXPECT_EQ(u.applied, std::vector<std::string>{"a"});
  ASSERT_EQ(u.lists->data.PatchEntries.size(), 1u);
  EXPECT_EQ(u.lists->data.AppliedEntries.size(), 1u);

  RuleUpdater base;  // the engine's own ApplyPatch applies nothing
  base.lists->data.PatchEntries = {Patch("a"), Patch("b")};
  EXPECT_EQ(base.ApplyPatches(true), kUpdaterOk);
  // A failure does not end the pass: both patches are tried and recorded as failed, and both stay
  // pending.
  EXPECT_EQ(base.lists->data.FailedEntries.size(), 2u);
  EXPECT_EQ(base.lists->data.PatchEntries.size(), 2u);

  // A removed file cancels its pending patch.
  ChangedFile removed;
  removed.Entry = Patch("b");
  removed.ChangeStatus = kChangeRemoved;
  base.lists->data.ChangedFiles = {removed};
  // Cancelling happens even when the call may not apply anything: "b" is dropped and "a" remains.
  base.ApplyPatches(false);
  EXPECT_EQ(base.lists->data.PatchEntries.size(), 1u);
}

TEST(Patches, RestartPatchesNeedConsentAndExactVersions) {
  ApplyingUpdater u;
  u.lists->data.PatchEntries = {Patch("r", true)};
  EXPECT_EQ(u.ApplyPatches(true), kUpdaterCancelled);  // no callbacks to ask
  UpdateInfo::FileInfo zoz = Patch("z");
  zoz.ComponentID = "ZOZ";
  zoz.FromCompVersion = {"5.0.1"};
  EXPECT_TRUE(u.IsPatchApplicable(zoz));
  zoz.FromCompVersion = {"5.0.2"};
  EXPECT_FALSE(u.IsPatchApplicable(zoz));
}

}  // namespace
