// orvalle's front end and engine (OrvalleMain, in a child process, as root)
// against links and folders planted by another user ("nobody", standing for
// the daemon's user): at orvalle's own folders (the reserve folder, the
// report log), at the hidden transaction folder of a bases folder that user
// may write, and between a recovery's checks and its acts (through the
// transaction step hook). Nothing outside the bases, reserve and report
// folders may change, and the run says which folder it refuses and why.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/updater_engine/installed_layout.h"
#include "updater/model/tests/model_test_util.h"

namespace {

namespace fs = std::filesystem;

using OrvalleLinkTest = InstalledLayoutTest;

// The installed layout: the daemon's user owned the folder holding
// the reserve (the README's chown -R), or the reserve itself, or the
// report's folder, and planted links there. orvalle refuses to run, saying
// which folder and why, before it touches anything.
TEST_F(OrvalleLinkTest, TheDaemonsUserCannotSteerRootsRunThroughOrvallesFolders) {
  ASSERT_EQ(Run(1), 1) << out_;
  const std::string state = root_ + "var/lib/vestra";
  const std::string reserve = state + "/reserve";
  const std::string reportFolder = root_ + "var/log/orvalle";
  // Where the reserve keeps the bases' copies; a link there would take
  // them, and the emptying before them, to another folder.
  const std::string kept = KeptBases().substr(0, KeptBases().size() - 1);
  const struct {
    const char* name;
    std::function<void()> plant;
    std::function<void()> undo;
    std::vector<std::string> args;
    std::string refusal;
  } cases[] = {
      {"the folder holding the reserve is the daemon user's, who put a reserve of its own there",
       [&] {
         ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0);
         ASSERT_TRUE(AsNobody([&] {
           return ::rename(reserve.c_str(), (reserve + ".root").c_str()) == 0 && ::mkdir(reserve.c_str(), 0700) == 0 &&
                  PlantLink(Victim(), kept);
         }));
       },
       [&] {
         fs::remove_all(reserve);
         fs::rename(reserve + ".root", reserve);
         ASSERT_EQ(::chown(state.c_str(), 0, 0), 0);
       },
       {},
       "The backup folder " + reserve + " belongs to user 65534"},
      {"the folder holding the reserve is the daemon user's",
       [&] { ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0); },
       [&] { ASSERT_EQ(::chown(state.c_str(), 0, 0), 0); },
       {},
       "The backup folder " + reserve + " lies in " + state + ", which user 65534 owns"},
      {"the reserve is the daemon user's, who linked the bases' kept copies to another folder",
       [&] {
         GiveToNobody(Reserve());
         ASSERT_TRUE(AsNobody([&] { return PlantLink(Victim(), kept); }));
       },
       [&] {
         Unplant(kept);
         ASSERT_EQ(std::system(("chown -R 0:0 '" + reserve + "'").c_str()), 0);
       },
       {},
       "The backup folder " + reserve + " belongs to user 65534"},
      {"the report is a file of the daemon's user",
       [&] { ASSERT_EQ(::chown(Report().c_str(), kNobody, kNobody), 0); },
       [&] { ASSERT_EQ(::chown(Report().c_str(), 0, 0), 0); },
       {},
       "The report log " + Report() + " belongs to user 65534"},
      {"the report's folder is the daemon user's, who linked the report to a root-only file",
       [&] {
         GiveToNobody(reportFolder);
         ASSERT_TRUE(AsNobody([&] { return PlantLink(Secret(), Report()); }));
       },
       [&] {
         Unplant(Report());
         ASSERT_EQ(std::system(("chown -R 0:0 '" + reportFolder + "'").c_str()), 0);
       },
       {},
       "The report log folder " + reportFolder + " belongs to user 65534"},
      {"the same, the report named with -l",
       [&] {
         GiveToNobody(reportFolder);
         ASSERT_TRUE(AsNobody([&] { return PlantLink(Secret(), reportFolder + "/given.log"); }));
       },
       [&] {
         Unplant(reportFolder + "/given.log");
         ASSERT_EQ(std::system(("chown -R 0:0 '" + reportFolder + "'").c_str()), 0);
       },
       {"-l", reportFolder + "/given.log"},
       "The report log folder " + reportFolder + " belongs to user 65534"},
  };
  const Tree victim = TreeOf(Victim());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree bases = FileTree(Bases());
    const Tree reserveBefore = FileTree(Reserve());
    c.plant();
    EXPECT_EQ(Run(2, c.args), 10) << out_;
    EXPECT_NE(out_.find(c.refusal), std::string::npos) << out_;
    EXPECT_NE(out_.find(": orvalle's own folders must belong to the user it runs as and be writable by no one else"),
              std::string::npos);
    ExpectOthersUntouched(victim);
    EXPECT_EQ(FileTree(Bases()), bases);
    c.undo();
    EXPECT_EQ(FileTree(Reserve()), reserveBefore);
    if (HasFailure()) return;
  }
  // The same run in the sound layout updates.
  EXPECT_EQ(Run(2), 1) << out_;
  EXPECT_EQ(FileTree(Bases())["daily.zeb"], ReadFile(SitePath(2, "index/daily.zeb")));
  ExpectOthersUntouched(victim);
}

// The bases folder is the daemon user's, who puts a link (or a folder of its
// own) where the hidden transaction folder goes. Root's next run, even
// against a site that has nothing, refuses it and empties nothing.
TEST_F(OrvalleLinkTest, ALinkAtTheTransactionFolderEmptiesNothing) {
  ASSERT_EQ(Run(1), 1) << out_;
  GiveToNobody(Bases());
  const std::string hidden = Bases() + ".orvalle-transaction";
  const struct {
    const char* name;
    std::function<bool()> plant;
    std::string why;
  } cases[] = {
      {"a link", [&] { return Link(Victim(), hidden); }, "cannot be opened as a folder without following a link"},
      {"a link to the reserve", [&] { return Link(Reserve(), hidden); },
       "cannot be opened as a folder without following a link"},
      {"a folder of its own, without a journal", [&] { return ::mkdir(hidden.c_str(), 0700) == 0; }, "has owner 65534"},
  };
  const Tree victim = TreeOf(Victim());
  const Tree reserve = TreeOf(Reserve());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(AsNobody(c.plant));
    EXPECT_EQ(Run(0), 10) << out_;
    EXPECT_NE(ReadFile(Report()).find("Untrusted transaction folder: " + hidden), std::string::npos);
    EXPECT_NE(ReadFile(Report()).find(c.why), std::string::npos);
    ExpectOthersUntouched(victim);
    EXPECT_EQ(TreeOf(Reserve()), reserve);
    EXPECT_TRUE(fs::is_symlink(hidden) || fs::is_directory(hidden)) << "left for the operator";
    fs::remove(hidden);
  }
}

// A killed update left its journal. The next run checks it, and then,
// before it acts, a link takes the place of a folder it acts in: the hidden
// folder (by the daemon's user, who may write the bases folder) or the
// reserve's kept copies (by whoever). The run fails with 10 and follows no
// link; the journal stays, and the run after it finishes the job: it undoes
// the update (10), or finishes a committed one, which counts as its own
// change (1).
TEST_F(OrvalleLinkTest, ALinkPlantedBetweenTheChecksAndTheActsLeadsNowhere) {
  ASSERT_EQ(Run(1), 1) << out_;
  GiveToNobody(Bases());
  KeepStart();
  const Tree before = FileTree(Bases());
  const std::string hidden = Bases() + ".orvalle-transaction";
  const std::string kept = KeptBases().substr(0, KeptBases().size() - 1);
  const struct {
    const char* name;
    const char* killedAt;
    std::string swapped;
    bool byNobody;
    int next;  // the exit code of the run that puts it right
  } cases[] = {
      {"the hidden folder, before the commit", "operation-ended", hidden, true, 10},
      {"the hidden folder, after the commit", "journal-committed", hidden, true, 1},
      {"the reserve's kept copies, after the commit", "journal-committed", kept, false, 1},
  };
  const Tree victim = TreeOf(Victim());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackToStart();
    GiveToNobody(Bases());
    ASSERT_EQ(Run(2, {}, KillAt(c.killedAt)), -1) << out_;
    const std::string swapped = c.swapped;
    const std::string target = Victim();
    const bool byNobody = c.byNobody;
    const auto plant = [swapped, target, byNobody] {
      const auto link = [&] { return PlantLink(target, swapped); };
      if (!(byNobody ? AsNobody(link) : link())) ::_exit(96);
    };
    EXPECT_EQ(Run(0, {}, ActAt("journal-trusted", plant)), 10) << out_;
    ExpectOthersUntouched(victim);
    Unplant(c.swapped);
    // The journal was left whole: the next run undoes or finishes it.
    EXPECT_EQ(Run(0), c.next) << out_;
    EXPECT_FALSE(fs::exists(hidden));
    // Undone: the set before the update; finished: the update's.
    Tree after = FileTree(Bases());
    if (c.next == 10) {
      EXPECT_TRUE(after == before);
    } else {
      EXPECT_EQ(after["daily.zeb"], ReadFile(SitePath(2, "index/daily.zeb")));
    }
    ExpectOthersUntouched(victim);
    if (HasFailure()) return;
  }
}

}  // namespace
