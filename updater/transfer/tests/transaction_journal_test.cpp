// The transaction journal read back by the next run: what a torn or damaged
// journal leads to, and which reserve copy an update keeps.
#include "updater/transfer/transaction_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "updater/model/local_file.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/transfer/durable_install.h"
#include "updater/transfer/journal_file.h"

namespace {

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
  TransactionJournal Journal() {
    return TransactionJournal(Bases(), TransactionKind::kUpdate, Kept(), KeptBases());
  }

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
  EXPECT_EQ(RecoverTransaction(Bases(), nullptr), RecoveryResult::kUndone);
  EXPECT_EQ(ReadFile(Bases() + "a.zeb"), "old a");
  EXPECT_FALSE(PathExists(Bases() + "b.zeb"));
  EXPECT_FALSE(PathExists(Bases() + ".orvalle-Ab12Cd"));
  EXPECT_FALSE(PathExists(JournalFolder(Bases())));
  EXPECT_EQ(ReadFile(KeptBases() + "a.zeb"), "copy of the update before");
  // Nothing is left to recover.
  EXPECT_EQ(RecoverTransaction(Bases(), nullptr), RecoveryResult::kClean);
}

TEST_F(TransactionJournalTest, ADamagedJournalIsNeverGuessedAt) {
  {
    TransactionJournal journal = Journal();
    Replace(journal, "new a");
  }
  FlipByte(JournalPath(), 3);
  EXPECT_EQ(RecoverTransaction(Bases(), nullptr), RecoveryResult::kFailed);
  // Everything stays for the operator, and the next run refuses again.
  EXPECT_EQ(ReadFile(Bases() + "a.zeb"), "new a");
  EXPECT_TRUE(PathExists(JournalPath()));
  EXPECT_EQ(RecoverTransaction(Bases(), nullptr), RecoveryResult::kFailed);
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
    RecoverTransaction(Bases(), nullptr);
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(KeptBases() + "a.zeb"), "");
  EXPECT_EQ(RecoverTransaction(Bases(), nullptr), RecoveryResult::kFinished);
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

}  // namespace
