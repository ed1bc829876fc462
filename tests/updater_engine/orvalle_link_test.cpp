// orvalle's front end and engine (OrvalleMain, in a child process, as root)
// against links and folders planted by another user ("nobody", standing for
// the daemon's user): at orvalle's own folders (the reserve folder, the
// report log), at the hidden transaction folder of a bases folder that user
// may write, and between a recovery's checks and its acts (through the
// transaction step hook). Nothing outside the bases, reserve and report
// folders may change, and the run says which folder it refuses and why.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/loopback_ports.h"
#include "tests/updater_engine/orvalle_child.h"
#include "tests/updater_engine/site_fixture.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/journal_file.h"

namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

constexpr uid_t kNobody = 65534;

// Runs act as "nobody" in a child process; true when it returned true.
bool AsNobody(const std::function<bool()>& act) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                         ::setresuid(kNobody, kNobody, kNobody) == 0;
    ::_exit(dropped && act() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Link(const std::string& target, const std::string& at) { return ::symlink(target.c_str(), at.c_str()) == 0; }

void GiveToNobody(const std::string& path) {
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
  ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
}

// The step hook of the child: act runs once, at the first step named step.
std::function<void(const char*)> g_onStep;

void OnStep(const char* step) {
  if (g_onStep) g_onStep(step);
}

class OrvalleLinkTest : public ::testing::Test, public SiteFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run orvalle as root and plant links as another user";
    root_ = folder_.path() + "/";
    // The installed layout: var/lib/vestra and orvalle's folders are root's.
    for (const std::string& folder : {Reserve(), ReportFolder(), Victim()}) {
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
    }
    ::chmod(ReportFolder().c_str(), 0750);
    WriteFile(Victim() + "precious", "precious");
    fs::create_directories(Victim() + "sub");
    WriteFile(Victim() + "sub/deep", "deep");
    WriteFile(Secret(), "root only\n");
    ::chmod(Secret().c_str(), 0600);
    WriteFile(root_ + "applications.setup",
              "[one]\nID=1234\nVERSION=5.0\nDEFAULTCONFIG=" + root_ + "orvalle.conf\nNAME=Mail Gateway\n");
    // The sites list of the offline runs: one site where nothing listens.
    WriteOfflineSitesList(Bases(), offline_.port());
    MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", PatternBytes(9000, 2)}});
    MakeVersion(2, {{"daily.zeb", PatternBytes(3300, 3)}, {"main.zeb", PatternBytes(9100, 4)}}, 1);
  }

  std::string Reserve() const { return root_ + "var/lib/vestra/reserve/"; }
  std::string ReportFolder() const { return root_ + "var/log/orvalle/"; }
  std::string Report() const { return ReportFolder() + "orvalle.log"; }
  std::string Victim() const { return root_ + "victim/"; }
  std::string Secret() const { return root_ + "secret"; }
  // Where the reserve keeps the copies of the bases: below it, by their path.
  std::string KeptBases() const { return Reserve() + Bases().substr(1); }

  // The configuration of a run from the site of version (0: offline, from
  // the sites list, whose site does not answer).
  void WriteConfig(int version) {
    WriteFile(
        root_ + "orvalle.conf",
        "[path]\nBasesPath=" + Bases() + "\n[updater.path]\nBackUpPath=" + Reserve() +
            "\nDiffUtilPath=" ORVALLE_DIFF "\n[updater.options]\nUseUpdateServerUrl=" + (version == 0 ? "no" : "yes") +
            "\nUseUpdateServerUrlOnly=yes\nUpdateServerUrl=" + SitePath(version == 0 ? 1 : version) +
            "\n[updater.report]\nReportFileName=" + Report() + "\nReportLevel=9\n");
    ::chmod((root_ + "orvalle.conf").c_str(), 0600);
  }

  // OrvalleMain with args in a child; onStep is called at every transaction
  // step there. Its exit code (-1 when killed); what it printed goes to
  // out_.
  int Run(int version, const std::vector<std::string>& args = {},
          const std::function<void(const char*)>& onStep = nullptr) {
    WriteConfig(version);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (std::freopen((root_ + "out").c_str(), "w", stdout) == nullptr || ::dup2(::fileno(stdout), 2) < 0) ::_exit(97);
      ::setenv("TMP", (root_ + "tmp").c_str(), 1);
      ::unsetenv("TEMP");
      ::unsetenv("http_proxy");
      g_onStep = onStep;
      SetTransactionStepHook(OnStep);
      std::vector<std::string> all{"-p", "1234"};
      all.insert(all.end(), args.begin(), args.end());
      ExitWithOrvalleMain(all, root_ + "applications.setup");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    out_ = ReadFile(root_ + "out");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Kills the run at the first step named step.
  static std::function<void(const char*)> KillAt(const std::string& step) {
    return [step](const char* now) {
      if (now == step) ::kill(::getpid(), SIGKILL);
    };
  }
  // Runs act (once) at the first step named step.
  static std::function<void(const char*)> ActAt(const std::string& step, std::function<void()> act) {
    return [step, act](const char* now) mutable {
      if (now != step || !act) return;
      act();
      act = nullptr;
    };
  }

  // Nothing outside the bases, reserve and report folders changed.
  void ExpectOthersUntouched(const Tree& victim) {
    EXPECT_EQ(TreeOf(Victim()), victim);
    EXPECT_EQ(ReadFile(Secret()), "root only\n");
  }

  // The bases and the reserve as they are now, kept aside and put back.
  void KeepStart() {
    for (const char* name : {"bases", "var/lib/vestra/reserve"}) {
      fs::create_directories(fs::path(root_ + "start/" + name).parent_path());
      fs::copy(root_ + name, root_ + "start/" + name, fs::copy_options::recursive);
    }
  }
  void BackToStart() {
    for (const char* name : {"bases", "var/lib/vestra/reserve"}) {
      fs::remove_all(root_ + name);
      fs::copy(root_ + "start/" + name, root_ + name, fs::copy_options::recursive);
    }
  }

  std::string root_;
  std::string out_;
  const ReservedPort offline_;
};

// Puts a link to target at path, moving what is there aside (to path +
// ".moved") and making the folders above it first.
bool PlantLink(const std::string& target, const std::string& path) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(path))) fs::rename(path, path + ".moved", error);
  fs::create_directories(fs::path(path).parent_path(), error);
  return !error && Link(target, path);
}

// Takes the link away and puts back what it replaced.
void Unplant(const std::string& path) {
  fs::remove(path);
  std::error_code error;
  fs::rename(path + ".moved", path, error);
}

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
