// The real orvalle against sites made by sitebuild: after every run the bases
// hold wholly the set their installed description names, or the run refuses
// the set offered, saying why at the default report level (4), changing
// nothing and running no post-update command.
#include <climits>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/updater_engine/orvalle_set_fixture.h"
#include "updater/model/tests/model_test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Another set under the installed date is refused whole: before, its files
// replaced the installed ones under the old description, and every later
// rollback failed.
TEST_F(OrvalleSetTest, AnotherSetWithTheInstalledDateIsRefused) {
  date = "01062026 1200";
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", PatternBytes(9000, 2)}});
  MakeVersion(2, {{"daily.zeb", PatternBytes(3300, 3)}, {"main.zeb", PatternBytes(9000, 2)}});
  Serve(1);
  ASSERT_EQ(Run().code, 1);
  const Tree before = FileTree(Bases());
  Serve(2);
  ExpectRefused(Run(), before, "dated 01062026 1200 like the installed one but lists other files");
  // The installed set itself is still nothing to do.
  Serve(1);
  EXPECT_EQ(Run().code, 0);
  ExpectSet(1, {"daily.zeb", "main.zeb"});
}

// A rollback that cannot put back every file the update changed changes
// nothing: exit 12, as a reserve that cannot serve it.
TEST_F(OrvalleSetTest, ARollbackMissingAKeptCopyChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(InstallTwo({{"daily.zeb", PatternBytes(3300, 3)}, {"main.zeb", PatternBytes(9100, 4)}}));
  const std::string kept = root_ + "reserve/" + Bases().substr(1) + "main.zeb";
  ASSERT_TRUE(fs::exists(kept));
  fs::remove(kept);
  const Tree bases = FileTree(Bases());
  const Tree reserve = FileTree(root_ + "reserve");
  const Outcome rollback = Run("-r -p 1234");
  EXPECT_EQ(rollback.code, 12) << rollback.out;
  EXPECT_FALSE(rollback.posted);
  EXPECT_TRUE(FileTree(Bases()) == bases) << "the rollback changed the bases";
  EXPECT_TRUE(FileTree(root_ + "reserve") == reserve) << "the rollback changed the reserve";
  EXPECT_THAT(Report(), HasSubstr("The reserve copy of '" + Bases() + "main.zeb'"));
}

// A rollback returns to the set before the update: what the update added
// goes. Then nothing is left to roll back, and the run says so.
TEST_F(OrvalleSetTest, ARollbackRemovesWhatTheUpdateAdded) {
  ASSERT_NO_FATAL_FAILURE(InstallTwo({{"daily.zeb", PatternBytes(3300, 3)},
                                      {"main.zeb", PatternBytes(9000, 2)},
                                      {"extra_d.dat", PatternBytes(700, 5)}}));
  ExpectSet(2, {"daily.zeb", "main.zeb", "extra_d.dat"});
  const Outcome rollback = Run("-r -p 1234");
  EXPECT_EQ(rollback.code, 1) << rollback.out;
  EXPECT_TRUE(rollback.posted);
  ExpectSet(1, {"daily.zeb", "main.zeb"});
  const Outcome again = Run("-r -p 1234");
  EXPECT_EQ(again.code, 10);
  EXPECT_FALSE(again.posted);
  EXPECT_THAT(again.out, HasSubstr("Can't rollback"));
  EXPECT_THAT(Report(), HasSubstr("Nothing to roll back"));
  ExpectSet(1, {"daily.zeb", "main.zeb"});
}

// A description that gives one file two contents, in itself or in a part,
// is refused every run: before, each run installed the other one.
TEST_F(OrvalleSetTest, ADescriptionGivingAFileTwoContentsIsRefused) {
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}});
  const Tree files{{"daily.zeb", PatternBytes(3300, 3)}, {"other.zeb", PatternBytes(3400, 4)}};
  MakeVersionFromJson(2, files,
                      "\"application\": \"1234\", \"local_path\": \"%BaseFolder%\", \"files\": [{\"name\": "
                      "\"daily.zeb\"}, {\"name\": \"daily.zeb\", \"source\": \"other.zeb\"}]");
  MakeVersionFromJson(3, files,
                      "\"application\": \"1234\", \"local_path\": \"%BaseFolder%\", \"files\": [{\"name\": "
                      "\"daily.zeb\"}], \"parts\": [{\"description\": \"extra.xml\", \"files\": [{\"name\": "
                      "\"daily.zeb\", \"source\": \"other.zeb\"}]}]");
  Serve(1);
  ASSERT_EQ(Run().code, 1);
  const Tree before = FileTree(Bases());
  Serve(2);
  for (int run = 0; run < 2; ++run)
    ExpectRefused(Run(), before, "lists " + Bases() + "daily.zeb twice with different contents");
  Serve(3);
  ExpectRefused(Run(), before, "lists " + Bases() + "daily.zeb with other contents");
}

// Each refusal says why at the default report level, in its own words.
TEST_F(OrvalleSetTest, RefusalsSayWhyAtTheDefaultLevel) {
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}});
  MakeVersion(2, {{"daily.zeb", PatternBytes(3300, 3)}});
  Serve(2);
  ASSERT_EQ(Run().code, 1);
  const Tree installed = FileTree(Bases());

  // An older set: nothing to do, in an update's words.
  Serve(1);
  const Outcome older = Run();
  EXPECT_EQ(older.code, 0);
  EXPECT_THAT(Report(), HasSubstr("The set offered (dated 01062026 1201) is older than the installed one (dated "
                                  "01062026 1202); nothing is updated"));
  EXPECT_THAT(Report(), Not(HasSubstr("Reserved update description")));
  EXPECT_THAT(Report(), Not(HasSubstr("failed")));

  // A signed description naming a file outside the bases.
  MakeVersion(3, {{"daily.zeb", PatternBytes(3500, 6)}});
  const std::string master = SitePath(3, "index/master.xml");
  std::string text = ReadFile(master);
  text = text.substr(0, text.find("</UpdateFiles>\n") + 15);
  const size_t name = text.find("Filename=\"daily.zeb\"");
  ASSERT_NE(name, std::string::npos);
  WriteSigned(master, text.replace(name, 20, "Filename=\"../evil.zeb\""));
  Serve(3);
  ExpectRefused(Run(), installed, "is refused: Invalid file name: ../evil.zeb");
}

// A signed description naming a file or folder no file system here can hold
// (a name over 255 bytes, a path of PATH_MAX) is refused at once like any
// other refused description: its downloads were failed and tried again for
// a quarter of an hour.
TEST_F(OrvalleSetTest, OverLongNamesAreRefusedAtOnce) {
  MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}});
  Serve(1);
  ASSERT_EQ(Run().code, 1);
  const Tree installed = FileTree(Bases());
  MakeVersion(2, {{"daily.zeb", PatternBytes(3300, 3)}});
  const std::string master = SitePath(2, "index/master.xml");
  std::string text = ReadFile(master);
  text = text.substr(0, text.find("</UpdateFiles>\n") + 15);
  const std::string name(256, 'n');
  std::string deep;
  while (deep.size() < PATH_MAX) deep += std::string(200, 'd') + "/";
  const struct {
    const char* what;
    std::string from;
    std::string to;
    std::string why;
  } cases[] = {
      {"a file name", "Filename=\"daily.zeb\"", "Filename=\"" + name + "\"", "Invalid file name: " + name},
      {"a local folder", "LocalPath=\"%BaseFolder%\"", "LocalPath=\"%BaseFolder%/" + name + "\"",
       "Invalid path: %BaseFolder%/" + name},
      {"a server folder", "RelativeSrvPath=\"/index/\"", "RelativeSrvPath=\"/index/" + name + "/\"",
       "Invalid path: /index/" + name + "/"},
      // The report cuts a line that long: its start says enough.
      {"a server path", "RelativeSrvPath=\"/index/\"", "RelativeSrvPath=\"/" + deep + "\"",
       "Invalid path: /" + deep.substr(0, 500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string changed = text;
    const size_t at = changed.find(c.from);
    ASSERT_NE(at, std::string::npos);
    WriteSigned(master, changed.replace(at, c.from.size(), c.to));
    Serve(2);
    ExpectRefused(Run(), installed, "is refused: " + c.why);
  }
}

// A download that cannot be written (a full temporary folder) is no fault
// of the site: the run ends at once instead of waiting to try again.
TEST_F(OrvalleSetTest, AFullTemporaryFolderEndsTheRunAtOnce) {
  const Tree before = OfferAFileASmallDiskCannotTake();
  const std::string small = root_ + "small/";
  fs::create_directories(small);
  prelude_ = "mount -t tmpfs -o " + std::string(kSmallDisk) + " tmpfs " + small + " && ";
  tmp_ = small;
  ExpectRefused(Run(), before, "cannot be written into");
}

// A new version that cannot be written into the bases (their disk is full)
// is a refusal too: the run ends at once with its changes put back, where it
// waited 60, 300 and 600 seconds to try again.
TEST_F(OrvalleSetTest, AFullBasesDiskEndsTheRunAtOnce) {
  const Tree before = OfferAFileASmallDiskCannotTake();
  // The bases on a small disk of their own for the run; what the run left
  // there is copied out after it.
  const std::string held = root_ + "held/";
  const std::string left = root_ + "left/";
  fs::create_directories(held);
  fs::create_directories(left);
  prelude_ = "cp -a " + Bases() + ". " + held + " && mount -t tmpfs -o " + kSmallDisk + " tmpfs " + Bases() +
             " && cp -a " + held + ". " + Bases() + " && ";
  epilogue_ = "cp -a " + Bases() + ". " + left;
  const Outcome run = Run();
  EXPECT_EQ(run.code, 10) << run.out;
  EXPECT_FALSE(run.posted);
  EXPECT_THAT(run.out, Not(HasSubstr("Delaying operation")));
  EXPECT_TRUE(FileTree(left) == before) << "the bases changed";
  EXPECT_FALSE(fs::exists(left + ".orvalle-transaction")) << "the journal was left";
  // Said once, as the step's one failure, and no wait began.
  const std::string report = Report();
  EXPECT_THAT(report, HasSubstr("Failed to perform atomic file replace:'" + Bases() + "daily.zeb'"));
  EXPECT_EQ(report.find("Writing to product dir failed"), report.rfind("Writing to product dir failed"));
}

// Another product's genuinely signed description (the same key, a later
// date), over an installed set and over the bundled one, and this product's
// description of another component (its updater's) over the bundled set and
// over bases not yet updated: before, it removed every installed file it
// does not list (the daemon was left without bases), or was installed over
// the bundled set, and its date made every later set of this product look
// older. It is refused before anything counts: the set and its date stay,
// and a later set of this product still installs.
TEST_F(OrvalleSetTest, AnotherProductsDescriptionChangesNothing) {
  const Tree theirs{{"other.zeb", PatternBytes(2000, 9)}};
  enum Start { kSetA, kBundled, kEmpty };
  const std::string updaters =
      "\"application\": \"1234\", \"component\": \"Updater\", \"local_path\": \"%BaseFolder%\", \"files\": "
      "[{\"name\": \"other.zeb\"}]";
  const std::string updatersWhy = "it describes the component Updater, not the bases' (ZOZ)";
  const struct {
    const char* name;
    Start start;
    std::string body;  // the offered site's product file
    std::string why;
  } cases[] = {
      {"product 9999 over set A", kSetA,
       "\"application\": \"9999\", \"local_path\": \"%BaseFolder%\", \"files\": [{\"name\": \"other.zeb\"}]",
       "it names the application ID 9999, not this product's (1234)"},
      {"product 9999 over the bundled set", kBundled,
       "\"application\": \"9999\", \"local_path\": \"%BaseFolder%\", \"files\": [{\"name\": \"other.zeb\"}]",
       "it names the application ID 9999, not this product's (1234)"},
      // This product's, but every entry is for a component it does not have:
      // nothing of it applies here.
      {"entries for another component over set A", kSetA,
       "\"application\": \"1234\", \"component\": \"spam-filter\", \"local_path\": \"%BaseFolder%\", "
       "\"files\": [{\"name\": \"other.zeb\"}]",
       "it lists none of this product's files"},
      // This product's updater: its entries apply, but none is the bases'.
      {"the updater's description over the bundled set", kBundled, updaters, updatersWhy},
      {"the updater's description over bases never updated", kEmpty, updaters, updatersWhy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "site");
    StartOver(Bases(), root_ + "reserve", c.start == kBundled ? BundledSet() : Tree());
    if (c.start == kSetA) {
      date = "01122026 1200";
      MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", PatternBytes(9000, 2)}});
      Serve(1);
      ASSERT_EQ(Run().code, 1);
    }
    const Tree before = FileTree(Bases());
    date = "20122026 1200";
    MakeVersionFromJson(2, theirs, c.body);
    Serve(2);
    for (int run = 0; run < 2; ++run) {
      ExpectRefused(Run(), before,
                    "is not this product's: " + c.why + "; it is refused and the bases stay as they are");
      if (HasFailure()) return;
    }
    // This product's next set, dated before the refused one, installs.
    date = "18122026 1200";
    MakeVersion(3, {{"daily.zeb", PatternBytes(3300, 3)}});
    Serve(3);
    const Outcome next = Run();
    EXPECT_EQ(next.code, 1) << next.out << Report();
    EXPECT_TRUE(next.posted);
    EXPECT_EQ(ReadFile(Bases() + "daily.zeb"), ReadFile(SitePath(3, "index/daily.zeb")));
  }
}

// A signed set whose base files the engine cannot load is never switched
// in: the run opens the new set as the daemon will, keeps the installed one,
// says why, fails, and runs no post-update command. The bundled set itself
// from a site loads and installs.
TEST_F(OrvalleSetTest, ASetTheEngineCannotLoadIsNotInstalled) {
  const Tree bundled = BundledSet();
  const struct {
    const char* name;
    Tree offered;
  } cases[] = {
      {"a base file of noise", {{"zeb.set", bundled.at("zeb.set")}, {"vestra.zeb", PatternBytes(5000, 7)}}},
      {"a set list naming a file the set lacks",
       {{"zeb.set", "missing.zeb\n"}, {"vestra.zeb", bundled.at("vestra.zeb")}}},
  };
  int version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOver(Bases(), root_ + "reserve", bundled);
    const Tree before = FileTree(Bases());
    date = "20122026 12" + std::to_string(10 + version);
    MakeVersion(++version, c.offered);
    Serve(version);
    ExpectRefused(Run(), before, "does not load with the engine (");
    EXPECT_THAT(Report(), HasSubstr("it is not installed, and the bases stay as they are"));
  }
  // From bases without the file the list names (which the daemon cannot
  // load either), the whole set from a site loads and installs.
  StartOver(Bases(), root_ + "reserve", {{"zeb.set", bundled.at("zeb.set")}});
  date = "21122026 1200";
  MakeVersion(++version, bundled);
  Serve(version);
  const Outcome good = Run();
  EXPECT_EQ(good.code, 1) << good.out << Report();
  EXPECT_TRUE(good.posted);
  EXPECT_EQ(FileTree(Bases()).at("vestra.zeb"), bundled.at("vestra.zeb"));
}

}  // namespace
