// The transaction journal read back by the next run: what a torn or damaged
// journal leads to, and which reserve copy an update keeps.
#include "updater/transaction/transaction_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "updater/model/local_file.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/journal_file.h"
#include "updater/transaction/post_update_mark.h"

namespace {

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class TransactionJournalTest : public testing::Test {
 protected:
  TransactionJournalTest() {
    MakeDirs(Bases(), nullptr);
    MakeDirs(KeptBases(), nullptr);
    WriteFile(Bases() + "a.zeb", "old a");
    WriteFile(KeptBases() + "a.zeb", "copy of the update before");
  }
  std::string Bases() const { return dir_ / "bases/"; }
  std::string Kept() const { return dir_ / "kept/"; }
  // Where the reserve keeps the copies of the bases: below it, by their
  // whole path.
  std::string KeptBases() const { return Kept() + Bases().substr(1); }
  std::string JournalPath() const { return JournalFolder(Bases()) + "journal"; }

  // Replaces a.zeb the way a file transaction does, with its reserve copy.
  void Replace(TransactionJournal& journal, const std::string& content) {
    STRING reserve;
    ASSERT_TRUE(journal.WillReplace(Bases() + "a.zeb", &reserve));
    ASSERT_TRUE(InstallCopy(Bases() + "a.zeb", FolderPart(reserve), NamePart(reserve), 0644));
    WriteFile(Bases() + "a.zeb", content);
  }
  TransactionJournal Journal() { return TransactionJournal(Bases(), TransactionKind::kUpdate, Kept(), KeptBases()); }

  TempDir dir_;
};

TEST_F(TransactionJournalTest, ATornLastRecordAnnouncedAStepThatNeverBegan) {
  {
    TransactionJournal journal = Journal();
    Replace(journal, "new a");
    ASSERT_TRUE(journal.WillAdd(Bases() + "b.zeb"));
    WriteFile(Bases() + "b.zeb", "new b");
    WriteFile(Bases() + ".orvalle-Ab12Cd", "half a copy");
  }
  // The record of a third step, cut while it was written.
  const int fd = ::open(JournalPath().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "add /x", 6), 6);
  ::close(fd);
  EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), RecoveryResult::kUndone);
  EXPECT_EQ(ReadFile(Bases() + "a.zeb"), "old a");
  EXPECT_FALSE(PathExists(Bases() + "b.zeb"));
  EXPECT_FALSE(PathExists(Bases() + ".orvalle-Ab12Cd"));
  EXPECT_FALSE(PathExists(JournalFolder(Bases())));
  EXPECT_EQ(ReadFile(KeptBases() + "a.zeb"), "copy of the update before");
  // Nothing is left to recover.
  EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), RecoveryResult::kClean);
}

// A damaged first line, or a damaged line with more after it, is no crash's
// doing: nothing is done from such a journal.
TEST_F(TransactionJournalTest, ADamagedJournalIsNeverGuessedAt) {
  for (const char* damaged : {"orvalle-transaction", "replace"}) {
    SCOPED_TRACE(damaged);
    {
      TransactionJournal journal = Journal();
      Replace(journal, "new a");
      ASSERT_TRUE(journal.WillAdd(Bases() + "b.zeb"));
      WriteFile(Bases() + "b.zeb", "new b");
    }
    FlipByte(JournalPath(), ReadFile(JournalPath()).find(damaged) + 2);
    EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), RecoveryResult::kFailed);
    // Everything stays for the operator, and the next run refuses again.
    EXPECT_EQ(ReadFile(Bases() + "a.zeb"), "new a");
    EXPECT_EQ(ReadFile(Bases() + "b.zeb"), "new b");
    EXPECT_TRUE(PathExists(JournalPath()));
    EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), RecoveryResult::kFailed);
    // The operator's way out.
    std::filesystem::remove_all(JournalFolder(Bases()));
    WriteFile(Bases() + "a.zeb", "old a");
    ::unlink((Bases() + "b.zeb").c_str());
  }
}

// A torn last line is cut off before the recovery writes its first record:
// else that record would merge with it, and a recovery cut short in turn
// would leave the next one a journal without its choices.
TEST_F(TransactionJournalTest, ATornLastLineIsCutBeforeTheRecoveryWrites) {
  WriteFile(Bases() + "b.zeb", "old b");
  WriteFile(KeptBases() + "b.zeb", "copy of the update before");
  {
    TransactionJournal journal = Journal();
    Replace(journal, "new a");
    STRING reserve;
    ASSERT_TRUE(journal.WillReplace(Bases() + "b.zeb", &reserve));
    ASSERT_TRUE(InstallCopy(Bases() + "b.zeb", FolderPart(reserve), NamePart(reserve), 0644));
    WriteFile(Bases() + "b.zeb", "new b");
    ASSERT_TRUE(journal.Commit());
  }
  const int fd = ::open(JournalPath().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "promote /tmp/x /tm", 18), 18);
  ::close(fd);
  // The next run dies right after it kept its first copy.
  const pid_t child = ::fork();
  if (child == 0) {
    SetTransactionStepHook([](const char* step) {
      if (std::string(step) == "journal-kept") ::_exit(0);
    });
    RecoverTransaction(Bases(), nullptr, STRING(), Kept());
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), RecoveryResult::kFinished);
  EXPECT_EQ(ReadFile(Bases() + "a.zeb"), "new a");
  EXPECT_EQ(ReadFile(Bases() + "b.zeb"), "new b");
  EXPECT_EQ(ReadFile(KeptBases() + "a.zeb"), "old a");
  EXPECT_EQ(ReadFile(KeptBases() + "b.zeb"), "old b");
  EXPECT_FALSE(PathExists(JournalFolder(Bases())));
}

// The faults the test fails: a record's flush ("commit", "add", ...) and
// the cut of a record that failed ("cut").
std::set<std::string> g_faults;
bool FailListed(const char* point) { return g_faults.count(point) != 0; }

// A record that cannot be flushed is cut off the file at once: the file
// says no more than the run acts on. When even the cut fails, the run
// undoes nothing, and the next run follows what the file says.
TEST_F(TransactionJournalTest, ARecordThatFailsIsCutOffOrLeftToTheNextRun) {
  SetTransactionFaultHook(FailListed);
  struct Case {
    std::set<std::string> faults;
    bool abortUndoes;
    RecoveryResult recovery;
    const char* installed;
    const char* kept;
  } cases[] = {
      {{"commit"}, true, RecoveryResult::kClean, "old a", "copy of the update before"},
      {{"commit", "cut"}, false, RecoveryResult::kFinished, "new a", "old a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.faults.rbegin());
    {
      TransactionJournal journal = Journal();
      Replace(journal, "new a");
      g_faults = {"add"};
      // A step whose record failed is not taken, and the next record
      // follows the last sound one.
      EXPECT_FALSE(journal.WillAdd(Bases() + "b.zeb"));
      g_faults = c.faults;
      EXPECT_FALSE(journal.Commit());
      g_faults.clear();
      EXPECT_EQ(journal.Abort(), c.abortUndoes);
      EXPECT_EQ(ReadFile(Bases() + "a.zeb"), c.abortUndoes ? "old a" : "new a");
    }
    EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), c.recovery);
    EXPECT_EQ(ReadFile(Bases() + "a.zeb"), c.installed);
    EXPECT_EQ(ReadFile(KeptBases() + "a.zeb"), c.kept);
    EXPECT_FALSE(PathExists(JournalFolder(Bases())));
    WriteFile(Bases() + "a.zeb", "old a");
    WriteFile(KeptBases() + "a.zeb", "copy of the update before");
  }
  SetTransactionFaultHook(nullptr);
}

// A journal whose header cannot be flushed is never made: nothing is
// switched, and nothing of it (no journal.new) is left for the next run.
TEST_F(TransactionJournalTest, AJournalThatCannotBeMadeLeavesNothing) {
  SetTransactionFaultHook(FailListed);
  g_faults = {"header"};
  {
    TransactionJournal journal = Journal();
    EXPECT_FALSE(journal.WillAdd(Bases() + "b.zeb"));
    EXPECT_FALSE(journal.Recorded());
  }
  g_faults.clear();
  SetTransactionFaultHook(nullptr);
  EXPECT_FALSE(PathExists(JournalFolder(Bases())));
  EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), RecoveryResult::kClean);
}

// A file the update added first had nothing before it to keep, also when
// the update switched it again later.
TEST_F(TransactionJournalTest, AFileTheUpdateAddedKeepsNoCopy) {
  TransactionJournal journal = Journal();
  ASSERT_TRUE(journal.WillAdd(Bases() + "b.zeb"));
  WriteFile(Bases() + "b.zeb", "new b");
  STRING reserve;
  ASSERT_TRUE(journal.WillReplace(Bases() + "b.zeb", &reserve));
  ASSERT_TRUE(InstallCopy(Bases() + "b.zeb", FolderPart(reserve), NamePart(reserve), 0644));
  WriteFile(Bases() + "b.zeb", "newer b");
  ASSERT_TRUE(journal.Commit());
  ASSERT_TRUE(journal.Finish());
  EXPECT_EQ(ReadFile(Bases() + "b.zeb"), "newer b");
  EXPECT_FALSE(PathExists(KeptBases() + "b.zeb"));
}

// A finished update or rollback of the bases leaves the post-update mark in
// its reserve folder before its journal goes, whether the run itself or the
// next run's recovery finishes it (a rollback after it has emptied that
// folder); a mirror's leaves none. Only its removal takes it away.
TEST_F(TransactionJournalTest, AFinishedChangeOfTheBasesLeavesThePostUpdateMark) {
  const std::string mirror = dir_ / "mirror/";
  MakeDirs(mirror, nullptr);
  const struct {
    const char* name;
    std::string folder;
    TransactionKind kind;
    std::string kept;
    bool marked;
  } cases[] = {
      {"update", Bases(), TransactionKind::kUpdate, Kept(), true},
      {"rollback", Bases(), TransactionKind::kRollback, Kept(), true},
      {"mirror", mirror, TransactionKind::kMirror, "", false},
  };
  for (const auto& c : cases) {
    for (const bool recovered : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (recovered ? ", recovered" : ""));
      {
        TransactionJournal journal(c.folder, c.kind, c.kept, STRING(), nullptr);
        ASSERT_TRUE(journal.WillAdd(c.folder + "b.zeb"));
        WriteFile(c.folder + "b.zeb", "new b");
        ASSERT_TRUE(journal.Commit());
        if (!recovered) {
          ASSERT_TRUE(journal.Finish());
        }
      }
      if (recovered) {
        ASSERT_EQ(RecoverTransaction(c.folder, nullptr, STRING(), Kept()), RecoveryResult::kFinished);
      }
      EXPECT_FALSE(PathExists(JournalFolder(c.folder)));
      EXPECT_EQ(PostUpdatePending(Kept()), c.marked);
      if (c.kind == TransactionKind::kRollback) {
        EXPECT_EQ(Names(Kept()), std::set<std::string>{kPostUpdateMarkName});
      }
      EXPECT_TRUE(ClearPostUpdatePending(Kept()));
      EXPECT_FALSE(PostUpdatePending(Kept()));
      EXPECT_TRUE(ClearPostUpdatePending(Kept())) << "none left is no failure";
      std::filesystem::remove(c.folder + "b.zeb");
    }
  }
}

// A mirror's journal names the lists file of its bases folder's runs: the
// bases folder links to it, so that any run of it, with or without the
// mirror, puts it right first; the runs of another bases folder leave it.
TEST_F(TransactionJournalTest, AMirrorJournalIsRecoveredByTheRunsOfItsHome) {
  const std::string mirror = dir_ / "mirror/";
  const std::string lists = Kept() + "rollback.conf";
  MakeDirs(mirror, nullptr);
  WriteFile(mirror + "m.zeb", "old m");
  WriteFile(lists, "old lists");
  {
    TransactionJournal journal(mirror, TransactionKind::kMirror, STRING(), STRING(), nullptr);
    journal.SetHome(Bases());
    STRING reserve;
    ASSERT_TRUE(journal.WillReplace(mirror + "m.zeb", &reserve));
    ASSERT_TRUE(InstallCopy(mirror + "m.zeb", FolderPart(reserve), NamePart(reserve), 0644));
    WriteFile(mirror + "m.zeb", "new m");
    ASSERT_TRUE(journal.WillRewrite(lists, &reserve));
    ASSERT_TRUE(InstallCopy(lists, FolderPart(reserve), NamePart(reserve), 0600));
    WriteFile(lists, "new lists");
  }
  EXPECT_EQ(LinkedTransactionFolder(Bases()), mirror);
  EXPECT_EQ(RecoverTransaction(mirror, nullptr, dir_ / "other-bases/", Kept()), RecoveryResult::kForeign);
  EXPECT_EQ(ReadFile(lists), "new lists");
  EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), RecoveryResult::kUndone);
  EXPECT_EQ(ReadFile(lists), "old lists");
  EXPECT_EQ(ReadFile(mirror + "m.zeb"), "old m");
  EXPECT_FALSE(PathExists(JournalFolder(mirror)));
  EXPECT_FALSE(PathExists(JournalFolder(Bases())));
  EXPECT_EQ(LinkedTransactionFolder(Bases()), "");

  // A link whose journal went already (its removal was cut short) goes.
  {
    TransactionJournal journal(mirror, TransactionKind::kMirror, STRING(), STRING(), nullptr);
    journal.SetHome(Bases());
    ASSERT_TRUE(journal.WillAdd(mirror + "n.zeb"));
  }
  std::filesystem::remove_all(JournalFolder(mirror));
  EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), RecoveryResult::kClean);
  EXPECT_FALSE(PathExists(JournalFolder(Bases())));
}

// A file switched twice in one update keeps the copy of its bytes before
// the update, also when the finish is cut and done again.
TEST_F(TransactionJournalTest, AnUpdateKeepsTheOldestCopyOfEachFile) {
  {
    TransactionJournal journal = Journal();
    Replace(journal, "between");
    Replace(journal, "new a");
    ASSERT_TRUE(journal.Commit());
  }
  // The next run dies right after it emptied the reserve of the update
  // before and chose the copy to keep (its second record).
  const pid_t child = ::fork();
  if (child == 0) {
    SetTransactionStepHook([](const char* step) {
      static int records = 0;
      if (std::string(step) == "journal-recorded" && ++records == 2) ::_exit(0);
    });
    RecoverTransaction(Bases(), nullptr, STRING(), Kept());
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(KeptBases() + "a.zeb"), "");
  EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), RecoveryResult::kFinished);
  EXPECT_EQ(ReadFile(Bases() + "a.zeb"), "new a");
  EXPECT_EQ(ReadFile(KeptBases() + "a.zeb"), "old a");
  EXPECT_FALSE(PathExists(JournalFolder(Bases())));
}

// A component undone by its own transaction put its copy back; a later
// switch of the same file made a copy of the same old bytes, and that one
// is kept.
TEST_F(TransactionJournalTest, ACopyPutBackLeavesTheNextOneToKeep) {
  TransactionJournal journal = Journal();
  STRING reserve;
  ASSERT_TRUE(journal.WillReplace(Bases() + "a.zeb", &reserve));
  ASSERT_TRUE(InstallCopy(Bases() + "a.zeb", FolderPart(reserve), NamePart(reserve), 0644));
  WriteFile(Bases() + "a.zeb", "failed a");
  ASSERT_TRUE(MoveOver(reserve, Bases(), "a.zeb"));
  Replace(journal, "new a");
  ASSERT_TRUE(journal.Commit());
  ASSERT_TRUE(journal.Finish());
  EXPECT_EQ(ReadFile(KeptBases() + "a.zeb"), "old a");
  EXPECT_FALSE(PathExists(JournalFolder(Bases())));
}

// Damage at the journal's end that a crash cannot cause is refused, with
// nothing touched: a whole last line failing its hash, whole last lines
// gone (their reserve copies are still there), copies without a journal.
TEST_F(TransactionJournalTest, DamageAtTheEndIsNotTakenForATornLine) {
  WriteFile(Bases() + "b.zeb", "old b");
  auto twoReplaced = [&] {
    TransactionJournal journal = Journal();
    Replace(journal, "new a");
    STRING reserve;
    ASSERT_TRUE(journal.WillReplace(Bases() + "b.zeb", &reserve));
    ASSERT_TRUE(InstallCopy(Bases() + "b.zeb", FolderPart(reserve), NamePart(reserve), 0644));
    WriteFile(Bases() + "b.zeb", "new b");
  };
  auto lastLines = [&](size_t count) {
    std::string text = ReadFile(JournalPath());
    size_t end = text.size() - 1;
    for (size_t n = 0; n < count; ++n) end = text.rfind('\n', end - 1);
    return end + 1;
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"flipped byte in the last whole line", [&] { FlipByte(JournalPath(), lastLines(1) + 3); }},
      {"last line gone", [&] { std::filesystem::resize_file(JournalPath(), lastLines(1)); }},
      {"last two lines gone", [&] { std::filesystem::resize_file(JournalPath(), lastLines(2)); }},
      {"journal gone", [&] { std::filesystem::remove(JournalPath()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    twoReplaced();
    c.damage();
    const auto reserve = Names(JournalFolder(Bases()) + "reserve/");
    ASSERT_FALSE(reserve.empty());
    EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), RecoveryResult::kFailed);
    EXPECT_EQ(ReadFile(Bases() + "a.zeb"), "new a");
    EXPECT_EQ(ReadFile(Bases() + "b.zeb"), "new b");
    EXPECT_EQ(Names(JournalFolder(Bases()) + "reserve/"), reserve) << "a reserve copy went";
    std::filesystem::remove_all(JournalFolder(Bases()));
    WriteFile(Bases() + "a.zeb", "old a");
    WriteFile(Bases() + "b.zeb", "old b");
  }
  // The record of an added file, gone: its marker is still there.
  ::unlink((Bases() + "b.zeb").c_str());
  {
    TransactionJournal journal = Journal();
    Replace(journal, "new a");
    ASSERT_TRUE(journal.WillAdd(Bases() + "b.zeb"));
    WriteFile(Bases() + "b.zeb", "new b");
  }
  std::filesystem::resize_file(JournalPath(), lastLines(1));
  EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), RecoveryResult::kFailed);
  EXPECT_EQ(ReadFile(Bases() + "a.zeb"), "new a");
  EXPECT_EQ(ReadFile(Bases() + "b.zeb"), "new b");
}

// The recovery runs as root on what it finds: a sound record naming a path
// outside the folders its transaction may change, through a link planted
// below them, or a folder others may write to, is refused, and the file it
// names is not touched.
TEST_F(TransactionJournalTest, ARecoveryTouchesOnlyItsOwnFolders) {
  const std::string victim = dir_ / "victim";
  const std::string hidden = JournalFolder(Bases());
  struct Case {
    const char* name;
    std::vector<JournalRecord> records;
    std::function<void()> after;
  } cases[] = {
      {"replaced file outside", {{JournalVerb::kReplace, victim, hidden + "reserve/3-victim"}}, nullptr},
      {"added file outside", {{JournalVerb::kAdd, victim, STRING()}}, nullptr},
      {"through ..", {{JournalVerb::kAdd, Bases() + "../victim", STRING()}}, nullptr},
      {"copy outside the reserve", {{JournalVerb::kReplace, Bases() + "a.zeb", victim}}, nullptr},
      {"kept folder outside", {{JournalVerb::kKept, STRING(dir_ / "other/"), STRING()}}, nullptr},
      {"folder others may write",
       {{JournalVerb::kAdd, Bases() + "b.zeb", STRING()}},
       [&] { ::chmod(hidden.c_str(), 0777); }},
      {"journal others may write",
       {{JournalVerb::kAdd, Bases() + "b.zeb", STRING()}},
       [&] { ::chmod((hidden + "journal").c_str(), 0666); }},
      {"replaced file through a linked folder",
       {{JournalVerb::kReplace, Bases() + "sub/victim", hidden + "reserve/3-victim"}},
       [&] { ASSERT_EQ(::symlink(dir_.path().c_str(), (Bases() + "sub").c_str()), 0); }},
      {"added file through a linked folder two down",
       {{JournalVerb::kAdd, Bases() + "d/e/victim", STRING()}},
       [&] {
         MakeDirs(Bases() + "d/", nullptr);
         ASSERT_EQ(::symlink(dir_.path().c_str(), (Bases() + "d/e").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(victim, "precious");
    {
      JournalFile file(Bases());
      ASSERT_TRUE(file.Create({{JournalVerb::kKind, "update", STRING()}, {JournalVerb::kKept, Kept(), STRING()}}));
      for (const JournalRecord& record : c.records) ASSERT_TRUE(file.Append(record));
    }
    // The copy a sound journal would hold, so that only the path is wrong.
    if (c.records.front().second == hidden + "reserve/3-victim") WriteFile(hidden + "reserve/3-victim", "planted");
    if (c.after) c.after();
    EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), RecoveryResult::kFailed);
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_TRUE(PathExists(hidden + "journal"));
    std::filesystem::remove_all(hidden);
    std::filesystem::remove(Bases() + "sub");
    std::filesystem::remove_all(Bases() + "d/");
  }
}

// A folder of root's own, with files and a folder, that a link planted in
// the bases folder leads to.
class VictimFolder {
 public:
  // With a journal too, when journal is given.
  explicit VictimFolder(const std::string& path, const std::string& journal = "") : path_(path) {
    MakeDirs(path_ + "sub/", nullptr);
    WriteFile(path_ + "precious", "precious");
    WriteFile(path_ + "sub/deep", "deep");
    if (!journal.empty()) WriteFile(path_ + "journal", journal);
    before_ = TreeOf(path_);
  }
  const std::string& path() const { return path_; }
  bool Untouched() const { return TreeOf(path_) == before_; }

 private:
  std::string path_;
  std::map<std::string, std::string> before_;
};

// Whoever may write the bases folder may put a link where the hidden
// transaction folder or its reserve folder goes: the recovery refuses it,
// with or without a journal, and empties nothing through it.
TEST_F(TransactionJournalTest, ALinkAtTheTransactionFolderIsRefused) {
  const VictimFolder victim(dir_ / "victim/");
  const VictimFolder withJournal(dir_ / "journal-victim/", "orvalle-transaction 1\nkind update #5bda4ddd\n");
  const std::string hidden = JournalFolder(Bases());
  const std::string bare = hidden.substr(0, hidden.size() - 1);
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"the hidden folder, no journal", [&] { ASSERT_EQ(::symlink(victim.path().c_str(), bare.c_str()), 0); }},
      {"the hidden folder, a journal there",
       [&] { ASSERT_EQ(::symlink(withJournal.path().c_str(), bare.c_str()), 0); }},
      {"its reserve folder",
       [&] {
         JournalFile file(Bases());
         ASSERT_TRUE(file.Create({{JournalVerb::kKind, "update", STRING()}, {JournalVerb::kKept, Kept(), STRING()}}));
         ASSERT_EQ(::rmdir((hidden + "reserve").c_str()), 0);
         ASSERT_EQ(::symlink(victim.path().c_str(), (hidden + "reserve").c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), RecoveryResult::kFailed);
    EXPECT_TRUE(victim.Untouched());
    EXPECT_TRUE(withJournal.Untouched());
    EXPECT_EQ(LinkedTransactionFolder(Bases()), "");
    std::filesystem::remove_all(bare);  // a link goes itself, never what it names
  }
}

// The checks pass, and then a link takes the place of a folder the
// journal names, or of the hidden folder itself: every step walks its path
// afresh and follows no link, so the recovery fails and the link leads
// nowhere.
std::function<void()> g_atTrusted;

void PlantWhenTrusted(const char* step) {
  if (std::string(step) != "journal-trusted" || !g_atTrusted) return;
  g_atTrusted();
  g_atTrusted = nullptr;
}

TEST_F(TransactionJournalTest, ALinkPlantedAfterTheChecksLeadsNowhere) {
  const VictimFolder victim(dir_ / "victim/");
  const std::string hidden = JournalFolder(Bases());
  auto swap = [&](const std::string& folder) {
    return [folder, &victim] {
      std::filesystem::rename(folder, folder + ".moved");
      ASSERT_EQ(::symlink(victim.path().c_str(), folder.c_str()), 0);
    };
  };
  const struct {
    const char* name;
    std::function<void()> journal;
    std::string swapped;
  } cases[] = {
      {"a folder an undo puts a copy back into",
       [&] {
         MakeDirs(Bases() + "sub/", nullptr);
         WriteFile(Bases() + "sub/precious", "old");
         TransactionJournal journal = Journal();
         STRING reserve;
         ASSERT_TRUE(journal.WillReplace(Bases() + "sub/precious", &reserve));
         ASSERT_TRUE(InstallCopy(Bases() + "sub/precious", FolderPart(reserve), NamePart(reserve), 0644));
         WriteFile(Bases() + "sub/precious", "new");
         ASSERT_TRUE(journal.WillAdd(Bases() + "sub/added"));
         WriteFile(Bases() + "sub/added", "added");
       },
       Bases() + "sub"},
      {"the reserve folder a finish empties",
       [&] {
         TransactionJournal journal = Journal();
         Replace(journal, "new a");
         ASSERT_TRUE(journal.Commit());
       },
       KeptBases().substr(0, KeptBases().size() - 1)},
      {"the hidden folder, no journal", [&] { MakeDirs(hidden + "reserve/", nullptr); },
       hidden.substr(0, hidden.size() - 1)},
  };
  SetTransactionStepHook(PlantWhenTrusted);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.journal();
    g_atTrusted = swap(c.swapped);
    EXPECT_EQ(RecoverTransaction(Bases(), nullptr, STRING(), Kept()), RecoveryResult::kFailed);
    EXPECT_TRUE(victim.Untouched());
    std::filesystem::remove(c.swapped);
    std::filesystem::rename(c.swapped + ".moved", c.swapped);
    std::filesystem::remove_all(hidden);
  }
  SetTransactionStepHook(nullptr);
}

}  // namespace
