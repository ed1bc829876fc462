// The updater killed (SIGKILL) at every step of a transaction that applies
// every operation kind, and of one that fails at its end and rolls all of it
// back: afterwards each product file is its old or its new version,
// complete, never missing or partly written. (A temporary file that was
// being written may stay beside it.)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "updater/model/tests/model_test_util.h"
#include "updater/transaction/durable_install.h"
#include "updater/transaction/file_transaction.h"
#include "updater/transaction/tests/transaction_test_util.h"

namespace {

int g_steps = 0;
int g_killAt = 0;

void CountOrKill(const char*) {
  if (++g_steps == g_killAt) ::kill(::getpid(), SIGKILL);
}

// Runs the tree's transaction in a child killed at its killAt-th step (0:
// never). Returns the number of steps the child went through, or -1 when it
// was killed.
int RunChild(ProductTree& tree, bool failAtTheEnd, int killAt) {
  int fds[2];
  if (::pipe(fds) != 0) return -2;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_steps = 0;
    g_killAt = killAt;
    SetTransactionStepHook(CountOrKill);
    RecordingJournal journal;
    SignatureVerifier verifier;
    FileTransaction transaction(nullptr, &journal, &verifier, nullptr);
    transaction.SetDiffUtilPath(ORVALLE_DIFF);
    tree.AddAll(transaction);
    if (failAtTheEnd) {
      // Nothing to install, and without callbacks the wait ends at once.
      transaction.AddOperation(kOperationAdd, "missing", tree.Product("bin/"), tree.Download("nowhere/"),
                               tree.ReserveOf(tree.Product("bin/")), nullptr, 0);
    }
    bool cancelled = false;
    const int result = transaction.Run(&cancelled, nullptr);
    const bool expected = result == (failAtTheEnd ? kTransactionRolledBack : kTransactionDone);
    if (::write(fds[1], &g_steps, sizeof g_steps) != sizeof g_steps) ::_exit(3);
    ::_exit(expected ? 0 : 1);
  }
  ::close(fds[1]);
  int steps = -1;
  if (::read(fds[0], &steps, sizeof steps) != sizeof steps) steps = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the transaction's result";
  return steps;
}

// Each file is one of its versions, whole.
void ExpectOldOrNew(const ProductTree& tree) {
  const TreeSnapshot product = Snapshot(tree.Product());
  auto one_of = [&](const std::string& path, const std::string& old_version, const std::string& new_version,
                    bool may_be_missing) {
    auto it = product.find(path);
    if (it == product.end()) {
      EXPECT_TRUE(may_be_missing) << path << " is missing";
      return;
    }
    EXPECT_TRUE(it->second.content == old_version || it->second.content == new_version) << path << " is partial";
  };
  one_of("bin/engine", tree.oldEngine, tree.newEngine, false);
  EXPECT_EQ(product.at("bin/engine").mode, 0755u);
  one_of("lib/old.so", tree.oldLibrary, tree.oldLibrary, true);
  one_of("bases/new/d.avc", tree.newBase, tree.newBase, true);
  one_of("data/c.avc", tree.oldC, tree.newC, false);
}

TEST(TransactionCrashTest, EveryFileIsOldOrNewAfterAKillAtAnyStep) {
  for (bool failAtTheEnd : {false, true}) {
    SCOPED_TRACE(failAtTheEnd ? "rollback" : "apply");
    TempDir pristine;
    ProductTree(pristine.path()).Build();
    TempDir dir;
    const std::string copy = "cp -a '" + pristine.path() + ".' '" + dir.path() + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0);
    ProductTree tree(dir.path());
    tree.LoadEntry(SigntoolSignature(dir.path() + "expected/c.avc"));
    const TreeSnapshot before = Snapshot(tree.Product());
    const int steps = RunChild(tree, failAtTheEnd, 0);
    ASSERT_GT(steps, 10);
    if (failAtTheEnd) {
      const TreeSnapshot after = Snapshot(tree.Product());
      EXPECT_EQ(before, after) << DescribeDifference(before, after);
    }
    for (int killAt = 1; killAt <= steps; ++killAt) {
      SCOPED_TRACE(killAt);
      // A copy of the pristine tree: building one signs and diffs anew.
      TempDir crashDir;
      const std::string copy = "cp -a '" + pristine.path() + ".' '" + crashDir.path() + "'";
      ASSERT_EQ(std::system(copy.c_str()), 0);
      ProductTree crashed(crashDir.path());
      crashed.LoadEntry(tree.transformEntry.FileSign);
      ASSERT_EQ(RunChild(crashed, failAtTheEnd, killAt), -1);
      ExpectOldOrNew(crashed);
    }
  }
}

}  // namespace
