// The updater's front end and engine (OrvalleMain, in a child process) killed
// with SIGKILL at the steps of the transactions of an update, a rollback and
// a mirror run, against sites made by sitebuild and served by nginx: at every
// step in the long run (ORVALLE_CRASH_EVERY_STEP=1), else at a sample that
// meets every kind of step (KillPoints).
// The next run, with the source unreachable, must leave each folder wholly
// as it was before the killed run or wholly as a run that was not killed
// leaves it: the bases, the reserve with the lists file, and the mirror. A
// change of the bases that counts is announced (the post-update command)
// at least once: exactly once, or twice when the killed run died between
// the command's end and the removal of its post-update mark.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/updater_engine/orvalle_child.h"
#include "tests/updater_engine/site_fixture.h"
#include "tests/updater_transfer/peers.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/journal_file.h"
#include "updater/transaction/post_update_mark.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Tree = std::map<std::string, std::string>;

// In the child: the steps counted so far, the one to die at, and the pipe
// that tells the parent the name of each.
int g_steps = 0;
int g_killAt = 0;
int g_stepPipe = -1;
// The journal faults the child meets (TransactionFault's points).
std::vector<std::string> g_faults;

void CountOrKill(const char* step) {
  const std::string line = std::string(step) + "\n";
  if (g_stepPipe >= 0 && ::write(g_stepPipe, line.data(), line.size()) < 0) ::_exit(98);
  if (++g_steps == g_killAt) ::kill(::getpid(), SIGKILL);
}

bool FailListed(const char* point) {
  for (const std::string& fault : g_faults) {
    if (fault == point) return true;
  }
  return false;
}

// The faults a run meets: none, a commit whose flush fails (and is cut off
// the journal), or one that cannot even be cut off.
const std::vector<std::string> kNoFault;
const std::vector<std::string> kCommitFails{"commit"};
const std::vector<std::string> kCommitStays{"commit", "cut"};

// Whether each run is killed at every one of its steps: the long run, set
// with ORVALLE_CRASH_EVERY_STEP=1. Otherwise a run is killed at a sample of
// its steps that still meets every kind of step.
bool EveryStep() {
  const char* every = std::getenv("ORVALLE_CRASH_EVERY_STEP");
  return every != nullptr && std::strcmp(every, "") != 0 && std::strcmp(every, "0") != 0;
}

// The steps (numbered from 1) at which a run whose steps are named `steps`
// is killed, from step `from` on: all of them in the long run; else the
// first and the last step of each name, and the first and the last step of
// the range, so that every kind of step, the two ends of every repeated one
// and both sides of the commit are met.
std::vector<size_t> KillPoints(const std::vector<std::string>& steps, size_t from = 1) {
  std::vector<size_t> points;
  if (from < 1 || from > steps.size()) return points;
  if (EveryStep()) {
    for (size_t at = from; at <= steps.size(); ++at) points.push_back(at);
    return points;
  }
  std::map<std::string, std::pair<size_t, size_t>> ends;  // first and last of a name
  for (size_t at = from; at <= steps.size(); ++at) {
    auto [it, fresh] = ends.try_emplace(steps[at - 1], at, at);
    if (!fresh) it->second.second = at;
  }
  std::set<size_t> chosen{from, steps.size()};
  for (const auto& [name, range] : ends) chosen.insert({range.first, range.second});
  points.assign(chosen.begin(), chosen.end());
  std::printf("killed at %zu of the %zu steps from step %zu (ORVALLE_CRASH_EVERY_STEP=1: all)\n", points.size(),
              steps.size() - from + 1, from);
  return points;
}

struct Outcome {
  bool killed = false;
  int code = -1;
  std::vector<std::string> steps;  // names of the transaction steps taken
};

// The lists file's sections of one kind ("[RecentChangedFiles" or
// "[RecentRetranlatedFiles"), in file order.
std::string ListsSections(const std::string& text, const std::string& prefix) {
  std::string out;
  bool taken = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    if (!line.empty() && line[0] == '[') taken = line.compare(0, prefix.size(), prefix) == 0;
    if (taken) out += line;
    at = end;
  }
  return out;
}

// What a run leaves: the bases with their reserve and update lists, and the
// mirror with its lists (without its lock file, which a killed mirror run
// leaves on purpose until a mirror run ends).
struct State {
  Tree bases;
  Tree reserve;  // without the lists file
  std::string updateLists;
  Tree mirror;
  std::string mirrorLists;

  bool SameProduct(const State& other) const {
    return bases == other.bases && reserve == other.reserve && updateLists == other.updateLists;
  }
  bool SameMirror(const State& other) const { return mirror == other.mirror && mirrorLists == other.mirrorLists; }
};

class OrvalleCrashTest : public ::testing::Test, public SiteFixture {
 protected:
  void SetUp() override {
    root_ = folder_.path() + "/";
    fs::create_directories(Mirror());
    WriteFile(root_ + "applications.setup",
              "[one]\nID=1234\nVERSION=5.0\nDEFAULTCONFIG=" + root_ + "online.conf\nNAME=Mail Gateway\n");
    // The sites list of the offline runs: one site where nothing listens,
    // held so for the whole test.
    WriteOfflineSitesList(Bases(), offline_.port());
  }

  std::string Mirror() const { return root_ + "mirror/"; }
  std::string Reserve() const { return root_ + "reserve/"; }

  void WriteConfig(const std::string& name, bool online) {
    WriteFile(root_ + name,
              "[path]\nBasesPath=" + Bases() + "\n[updater.path]\nBackUpPath=" + Reserve() +
                  "\nDiffUtilPath=" ORVALLE_DIFF "\n[updater.options]\nUseUpdateServerUrl=" + (online ? "yes" : "no") +
                  "\nUseUpdateServerUrlOnly=yes\nUpdateServerUrl=" + settings.UpdateServerUrl.ToStdString() + "\n" +
                  "PostUpdateCmd=echo >> " + root_ + "announced\n[updater.report]\nReportFileName=" + root_ +
                  "report.log\nReportLevel=9\n");
  }
  // The runs of the post-update command since the count was last taken.
  int TakeAnnouncements() const {
    const std::string file = root_ + "announced";
    const int count = fs::exists(file) ? static_cast<int>(fs::file_size(file)) : 0;  // one line each
    fs::remove(file);
    return count;
  }

  // True when a change was left unannounced: a journal of the bases or the
  // mirror holds its commit, or the reserve folder the post-update mark. The
  // next run finishes that transaction, and counts it as its own update.
  bool ChangeOwed() const {
    for (const std::string& folder : {Bases(), Mirror()}) {
      const std::string journal = JournalFolder(folder) + "journal";
      if (fs::exists(journal) && ReadFile(journal).find("\ncommit ") != std::string::npos) return true;
    }
    return fs::exists(Reserve() + kPostUpdateMarkName);
  }
  // The offline run after a killed or failed one: an update (exit 1, with
  // the post-update command once) when a change was owed, else a failed run
  // (10, the source being unreachable) without it. Returns how often the
  // command ran in all since the count was last taken.
  int ExpectOfflineRun(const std::vector<std::string>& extra = {}) {
    const bool owed = ChangeOwed();
    const int before = TakeAnnouncements();
    EXPECT_EQ(RunOffline(extra).code, owed ? 1 : 10) << (owed ? "a change was left unannounced" : "");
    const int now = TakeAnnouncements();
    EXPECT_EQ(now, owed ? 1 : 0) << "the post-update command";
    return before + now;
  }

  // Serves site version and writes the configurations for it.
  void Publish(int version) {
    Serve(version);
    WriteConfig("online.conf", true);
    WriteConfig("offline.conf", false);
  }

  // OrvalleMain with args in a child killed at its killAt-th transaction
  // step (0: never), failing the journal steps faults names.
  Outcome Run(const std::vector<std::string>& args, int killAt = 0, const std::vector<std::string>& faults = kNoFault) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const std::string out = root_ + "out";
      std::FILE* redirected = std::freopen(out.c_str(), "a", stdout);
      if (redirected == nullptr || ::dup2(::fileno(stdout), 2) < 0) ::_exit(97);
      ::setenv("TMP", (root_ + "tmp").c_str(), 1);
      ::unsetenv("TEMP");
      ::unsetenv("http_proxy");
      g_steps = 0;
      g_killAt = killAt;
      g_stepPipe = fds[1];
      SetTransactionStepHook(CountOrKill);
      g_faults = faults;
      SetTransactionFaultHook(FailListed);
      ExitWithOrvalleMain(args, root_ + "applications.setup");
    }
    ::close(fds[1]);
    Outcome outcome;
    std::string names;
    char block[4096];
    for (ssize_t n; (n = ::read(fds[0], block, sizeof block)) > 0;) names.append(block, static_cast<size_t>(n));
    ::close(fds[0]);
    for (size_t at = 0, end; (end = names.find('\n', at)) != std::string::npos; at = end + 1)
      outcome.steps.push_back(names.substr(at, end - at));
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
  }

  // The run that finds what a killed one left: its source is unreachable.
  Outcome RunOffline(const std::vector<std::string>& extra = {}, int killAt = 0) {
    std::vector<std::string> args{"-c", root_ + "offline.conf", "-p", "1234"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, killAt);
  }

  State Snapshot() const {
    State state;
    state.bases = FileTree(Bases());
    state.reserve = FileTree(Reserve());
    const std::string lists = state.reserve["rollback.conf"];
    state.reserve.erase("rollback.conf");
    state.updateLists = ListsSections(lists, "[RecentChangedFiles");
    state.mirrorLists = ListsSections(lists, "[RecentRetranlatedFiles");
    state.mirror = FileTree(Mirror());
    state.mirror.erase(".closed");
    return state;
  }

  // The starting point of every killed run, kept aside and put back.
  void KeepStart(const std::string& where = "start/") {
    fs::remove_all(root_ + where);
    fs::create_directories(root_ + where);
    for (const char* name : {"bases", "reserve", "mirror", "tmp"})
      fs::copy(root_ + name, root_ + where + name, fs::copy_options::recursive);
  }
  void BackToStart(const std::string& where = "start/") {
    for (const char* name : {"bases", "reserve", "mirror", "tmp"}) {
      fs::remove_all(root_ + name);
      fs::copy(root_ + where + name, root_ + name, fs::copy_options::recursive);
    }
  }

  // After a killed run and the offline run that followed it (announced: the
  // runs of the post-update command by both): a change of the bases that
  // counts was announced once, or twice when the killed run had run the
  // command but not yet removed its mark; a change undone never.
  static void ExpectAnnounced(const Outcome& killed, int announced, bool changed) {
    const bool commandRan = std::count(killed.steps.begin(), killed.steps.end(), "post-update-ran") != 0;
    EXPECT_EQ(announced, !changed ? 0 : commandRan ? 2 : 1) << "runs of the post-update command";
  }

  // Nothing of a transaction or of a dead run is left behind.
  void ExpectNothingLeft() const {
    EXPECT_FALSE(fs::exists(JournalFolder(Bases())));
    EXPECT_FALSE(fs::exists(JournalFolder(Mirror())));
    EXPECT_FALSE(fs::exists(Reserve() + kPostUpdateMarkName));
    for (const auto& entry : fs::directory_iterator(root_ + "tmp")) ADD_FAILURE() << "left in TMP: " << entry.path();
  }

  // The bases a rollback (-r) leaves when it runs now.
  Tree RolledBack() {
    RunOffline({"-r"});
    return FileTree(Bases());
  }

  // Kills the run of args at its kill points; after each, the offline run
  // (with offlineExtra) must leave every folder wholly before or wholly
  // after, the bases and reserve together; then, with rollBack, a rollback
  // must leave the bases a rollback leaves from that state: the reserve is
  // the one of the update that counts. Returns the steps of the full run.
  std::vector<std::string> KillAtEveryStep(const std::vector<std::string>& args,
                                           const std::vector<std::string>& offlineExtra, bool mirrorChanges,
                                           bool rollBack = false) {
    KeepStart();
    const State before = Snapshot();
    const Tree rolledBackBefore = rollBack ? RolledBack() : Tree();
    BackToStart();
    TakeAnnouncements();
    Outcome full = Run(args);
    EXPECT_EQ(full.code, 1);
    EXPECT_EQ(TakeAnnouncements(), 1);
    const State after = Snapshot();
    const Tree rolledBackAfter = rollBack ? RolledBack() : Tree();
    EXPECT_FALSE(before.SameProduct(after));
    EXPECT_EQ(before.SameMirror(after), !mirrorChanges);
    EXPECT_GT(full.steps.size(), 20u);
    size_t undone = 0;
    size_t finished = 0;
    for (const size_t killAt : KillPoints(full.steps)) {
      SCOPED_TRACE("killed at step " + std::to_string(killAt) + " (" + full.steps[killAt - 1] + ")");
      BackToStart();
      TakeAnnouncements();
      const Outcome killed = Run(args, static_cast<int>(killAt));
      EXPECT_TRUE(killed.killed);
      const int announced = ExpectOfflineRun(offlineExtra);
      const State now = Snapshot();
      EXPECT_TRUE(now.SameProduct(before) || now.SameProduct(after)) << "the bases or the reserve are mixed";
      EXPECT_TRUE(now.SameMirror(before) || now.SameMirror(after)) << "the mirror is mixed";
      ExpectNothingLeft();
      const bool wasUndone = now.SameProduct(before);
      (wasUndone ? undone : finished) += 1;
      // A mirror run undone in the bases may still have changed the mirror.
      if (!wasUndone || !mirrorChanges) ExpectAnnounced(killed, announced, !wasUndone);
      if (rollBack) {
        RunOffline({"-r"});
        EXPECT_TRUE(FileTree(Bases()) == (wasUndone ? rolledBackBefore : rolledBackAfter))
            << "rolled back to other bases";
        ExpectNothingLeft();
      }
      if (testing::Test::HasFailure()) break;
    }
    // Both ends were met: kills before the commit and after it.
    EXPECT_GT(undone, 0u);
    EXPECT_GT(finished, 0u);
    return full.steps;
  }

  // A run of args whose commit cannot be flushed: it fails, and it is
  // undone whole, by the run itself (killed at the kill points of that undo:
  // the next run, offline, undoes the rest) or, when the commit cannot even
  // be cut off the journal, by none: the next run finishes it. A mirror
  // run's first commit is its mirror's: its update never begins.
  void FailTheCommit(const std::vector<std::string>& args, const std::vector<std::string>& offlineExtra,
                     bool killInTheUndo, bool mirrorRun = false) {
    KeepStart();
    const State before = Snapshot();
    const Outcome full = Run(args);
    ASSERT_EQ(full.code, 1);
    const State after = Snapshot();
    size_t commit = 0;
    while (commit < full.steps.size() && full.steps[commit] != "journal-committed") ++commit;
    ASSERT_LT(commit, full.steps.size());

    BackToStart();
    const Outcome failed = Run(args, 0, kCommitFails);
    EXPECT_EQ(failed.code, 10) << "a rollback or update that does not count reads as success";
    EXPECT_TRUE(Snapshot().SameProduct(before));
    EXPECT_TRUE(Snapshot().SameMirror(before));
    ExpectNothingLeft();

    BackToStart();
    EXPECT_EQ(Run(args, 0, kCommitStays).code, 10);
    EXPECT_TRUE(fs::exists(JournalFolder(Bases())) || fs::exists(JournalFolder(Mirror())));
    ExpectOfflineRun(offlineExtra);
    EXPECT_TRUE(Snapshot().SameProduct(mirrorRun ? before : after)) << "a commit left in the journal was not finished";
    EXPECT_TRUE(Snapshot().SameMirror(after));
    ExpectNothingLeft();
    if (!killInTheUndo || testing::Test::HasFailure()) return;

    // The steps before the commit's record are the full run's; the ones
    // after are the undo's.
    ASSERT_GT(failed.steps.size(), commit);
    for (const size_t killAt : KillPoints(failed.steps, commit)) {
      SCOPED_TRACE("commit failed, killed at step " + std::to_string(killAt) + " (" + failed.steps[killAt - 1] + ")");
      BackToStart();
      EXPECT_TRUE(Run(args, static_cast<int>(killAt), kCommitFails).killed);
      ExpectOfflineRun(offlineExtra);
      EXPECT_TRUE(Snapshot().SameProduct(before)) << "the bases or the reserve are mixed";
      EXPECT_TRUE(Snapshot().SameMirror(before)) << "the mirror is mixed";
      ExpectNothingLeft();
      if (testing::Test::HasFailure()) return;
    }
  }

  std::string root_;
  const ReservedPort offline_;
};

// Bases that change every way an update can: a difference, a whole file, a
// removed file, a new one, and a part of their own.
void MakeThreeVersions(SiteFixture& f) {
  auto make = [&f](int version, const Tree& files, int previous) {
    std::string entries;
    for (const auto& file : files) {
      if (file.first == "extra.zeb") continue;
      entries += std::string(entries.empty() ? "" : ", ") + "{\"name\": \"" + file.first + "\"}";
    }
    f.MakeVersionFromJson(
        version, files,
        "\"application\": \"1234\", \"local_path\": \"%BaseFolder%\", \"files\": [" + entries +
            "], \"parts\": [{\"description\": \"extra.xml\", \"files\": [{\"name\": \"extra.zeb\"}]}]",
        previous);
  };
  make(1,
       {{"daily.zeb", PatternBytes(3000, 1)},
        {"main.zeb", PatternBytes(9000, 2)},
        {"old.zeb", PatternBytes(500, 3)},
        {"extra.zeb", PatternBytes(400, 4)}},
       0);
  make(2,
       {{"daily.zeb", PatternBytes(3300, 5)},
        {"main.zeb", PatternBytes(9000, 2)},
        {"old.zeb", PatternBytes(600, 6)},
        {"extra.zeb", PatternBytes(450, 7)}},
       1);
  make(3,
       {{"daily.zeb", PatternBytes(3400, 8)},
        {"main.zeb", PatternBytes(9100, 9)},
        {"fresh.zeb", PatternBytes(700, 10)},
        {"extra.zeb", PatternBytes(470, 11)}},
       2);
}

TEST_F(OrvalleCrashTest, UpdateKilledAtAnyStepIsUndoneOrFinishedOffline) {
  MakeThreeVersions(*this);
  for (int version : {1, 2}) {
    Publish(version);
    ASSERT_EQ(Run({"-p", "1234"}).code, 1) << ReadFile(root_ + "out");
  }
  Publish(3);
  const std::vector<std::string> steps = KillAtEveryStep({"-p", "1234"}, {}, false, true);

  // The next run killed too, at the kill points of its recovery: once before
  // the killed update's commit, once while it kept its reserve copies.
  size_t commit = 0;
  while (commit < steps.size() && steps[commit] != "journal-committed") ++commit;
  size_t kept = commit;
  while (kept < steps.size() && steps[kept] != "journal-kept") ++kept;
  ASSERT_LT(kept, steps.size());
  for (size_t killAt : {commit / 2, kept + 1}) {
    BackToStart();
    ASSERT_TRUE(Run({"-p", "1234"}, static_cast<int>(killAt)).killed);
    KeepStart("crashed/");
    const Outcome recovery = RunOffline();
    ASSERT_GT(recovery.steps.size(), 2u);
    const State recovered = Snapshot();
    for (const size_t again : KillPoints(recovery.steps)) {
      SCOPED_TRACE("update killed at " + std::to_string(killAt) + ", recovery at " + std::to_string(again));
      BackToStart("crashed/");
      TakeAnnouncements();
      const Outcome killed = RunOffline({}, static_cast<int>(again));
      EXPECT_TRUE(killed.killed);
      ExpectAnnounced(killed, ExpectOfflineRun(), killAt > commit);
      EXPECT_TRUE(Snapshot().SameProduct(recovered));
      ExpectNothingLeft();
      if (testing::Test::HasFailure()) return;
    }
    fs::remove_all(root_ + "crashed/");
  }
}

TEST_F(OrvalleCrashTest, RollbackKilledAtAnyStepIsUndoneOrFinishedOffline) {
  MakeThreeVersions(*this);
  for (int version : {1, 2}) {
    Publish(version);
    ASSERT_EQ(Run({"-p", "1234"}).code, 1) << ReadFile(root_ + "out");
  }
  // Undone, the reserve is whole and a rollback completes; finished, there
  // is nothing left to roll back.
  KillAtEveryStep({"-r", "-p", "1234"}, {}, false, true);
}

TEST_F(OrvalleCrashTest, AnUpdateOrRollbackWhoseCommitFailsIsUndoneWhenKilledToo) {
  MakeThreeVersions(*this);
  for (int version : {1, 2}) {
    Publish(version);
    ASSERT_EQ(Run({"-p", "1234"}).code, 1) << ReadFile(root_ + "out");
  }
  {
    SCOPED_TRACE("rollback");
    FailTheCommit({"-r", "-p", "1234"}, {}, true);
  }
  if (HasFailure()) return;
  Publish(3);
  {
    SCOPED_TRACE("update");
    FailTheCommit({"-p", "1234"}, {}, true);
  }
  if (HasFailure()) return;

  // The first record after the commit cannot be written: the update counts
  // (its files are in place) and says so, exit 1 with the post-update
  // command; the next run finishes it, an update again.
  SCOPED_TRACE("after the commit");
  BackToStart();
  const Outcome full = Run({"-p", "1234"});
  ASSERT_EQ(full.code, 1);
  const State after = Snapshot();
  BackToStart();
  const Outcome failed = Run({"-p", "1234"}, 0, {"cleared"});
  EXPECT_EQ(failed.code, 1) << "an update whose files are in place read as a failure";
  EXPECT_THAT(ReadFile(root_ + "report.log"), HasSubstr("The changes of this run are installed, but its transaction"));
  EXPECT_TRUE(ChangeOwed());
  ExpectOfflineRun();
  EXPECT_TRUE(Snapshot().SameProduct(after));
  ExpectNothingLeft();
}

TEST_F(OrvalleCrashTest, MirrorRunKilledAtAnyStepIsUndoneOrFinishedOffline) {
  MakeThreeVersions(*this);
  for (int version : {1, 2}) {
    Publish(version);
    ASSERT_EQ(Run({"-u", Mirror(), "-p", "1234"}).code, 1) << ReadFile(root_ + "report.log");
  }
  Publish(3);
  KillAtEveryStep({"-u", Mirror(), "-p", "1234"}, {"-u", Mirror()}, true);
  if (HasFailure()) return;
  BackToStart();
  FailTheCommit({"-u", Mirror(), "-p", "1234"}, {"-u", Mirror()}, false, true);
}

// A mirror run killed between saving its lists and its commit leaves a
// journal that names the lists file every run of the product writes: the
// next run, whatever its options, puts it right before it writes the lists
// itself, so that no later mirror run can take back what an update saved.
TEST_F(OrvalleCrashTest, AMirrorLeftHalfDoneIsPutRightByAPlainUpdate) {
  MakeThreeVersions(*this);
  Publish(1);
  ASSERT_EQ(Run({"-u", Mirror(), "-p", "1234"}).code, 1) << ReadFile(root_ + "report.log");
  const State first = Snapshot();
  Publish(2);
  KeepStart();
  const Outcome full = Run({"-u", Mirror(), "-p", "1234"});
  ASSERT_EQ(full.code, 1);
  size_t saved = 0;
  while (saved < full.steps.size() && full.steps[saved] != "lists-saved") ++saved;
  ASSERT_LT(saved, full.steps.size());
  BackToStart();
  ASSERT_TRUE(Run({"-u", Mirror(), "-p", "1234"}, static_cast<int>(saved + 1)).killed);

  // A plain update: the mirror is put back first, then the bases updated.
  ASSERT_EQ(Run({"-p", "1234"}).code, 1) << ReadFile(root_ + "report.log");
  EXPECT_TRUE(Snapshot().SameMirror(first)) << "the mirror is mixed";
  ExpectNothingLeft();
  // Nothing is left for a mirror run to take back, and the update can be
  // rolled back.
  EXPECT_EQ(RunOffline({"-u", Mirror()}).code, 10);
  EXPECT_EQ(RunOffline({"-r"}).code, 1) << ReadFile(root_ + "report.log");
  EXPECT_TRUE(FileTree(Bases()) == first.bases) << "rolled back to other bases";
}

}  // namespace
