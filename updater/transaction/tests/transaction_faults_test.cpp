// Failures the product's file system itself causes: a read-only folder met
// by an unprivileged updater, and a full disk. Each runs the transaction in
// a child (as "nobody" through setpriv, from copies of the programs it can
// reach, or in a private mount namespace with a small tmpfs) and checks
// that the rollback left every file as it was.
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/testing/open_copies.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/transaction/file_transaction.h"
#include "updater/transaction/tests/transaction_test_util.h"

namespace {

constexpr uid_t kNobody = 65534;

// The child's half: runs the tree's transaction and expects it rolled back
// after a failure with the given journal code.
TEST(TransactionFaultWorker, RunsTheTransactionOfAPreparedTree) {
  const char* root = std::getenv("TRANSACTION_FAULT_ROOT");
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of a fault test";
  if (const char* folder = std::getenv("TRANSACTION_FAULT_TMPFS")) {
    ASSERT_EQ(::mount("tmpfs", folder, "tmpfs", 0, "size=64k"), 0) << folder;
  }
  ProductTree tree(root);
  tree.LoadEntry(std::getenv("TRANSACTION_FAULT_SIGN"), std::getenv("TRANSACTION_FAULT_DIFF_SIGN"));
  RecordingLog log;
  RecordingJournal journal;
  SignatureVerifier verifier;
  ScriptedCallbacks callbacks;
  FileTransaction transaction(&log, &journal, &verifier, &callbacks);
  transaction.SetDiffUtilPath(std::getenv("TRANSACTION_FAULT_DIFF_TOOL"));
  tree.AddAll(transaction);
  bool cancelled = false;
  EXPECT_EQ(transaction.Run(&cancelled, nullptr), kTransactionRolledBack) << log.All();
  const std::string code = std::string("UPD_Error Body=") + std::getenv("TRANSACTION_FAULT_CODE") + " ";
  int failures = 0;
  for (const std::string& event : journal.events) failures += event.rfind(code, 0) == 0;
  EXPECT_EQ(failures, 1) << log.All();
  // Given up at once: no wait, no second try.
  EXPECT_EQ(journal.Count("UPD_Error Body=139"), 1);
  EXPECT_FALSE(cancelled);
  if (const char* folder = std::getenv("TRANSACTION_FAULT_TMPFS")) {
    EXPECT_TRUE(Snapshot(std::string(folder) + "/").empty()) << "the full folder is empty again";
  }
}

// What the worker runs: this test program and the difference tool, or
// copies of both that an unprivileged user can reach (the build may lie in
// a folder only its owner may enter).
struct WorkerPrograms {
  std::string self = SelfPath();
  std::string diff_tool = ORVALLE_DIFF;
};

// Runs the worker through the wrapper on the tree; its exit status.
int RunWorker(const ProductTree& tree, std::vector<std::string> wrapper, const std::string& code,
              const WorkerPrograms& programs = {}, const std::string& tmpfs = "") {
  std::vector<std::string> args = std::move(wrapper);
  const UpdateInfo::FileInfo& entry = tree.transformEntry;
  args.insert(args.end(), {"env", "TRANSACTION_FAULT_ROOT=" + tree.root(), "TRANSACTION_FAULT_CODE=" + code,
                           "TRANSACTION_FAULT_SIGN=" + entry.FileSign,
                           "TRANSACTION_FAULT_DIFF_SIGN=" + entry.Difference.at(0).DiffFile.FileSign,
                           "TRANSACTION_FAULT_DIFF_TOOL=" + programs.diff_tool});
  if (!tmpfs.empty()) args.push_back("TRANSACTION_FAULT_TMPFS=" + tmpfs);
  args.insert(args.end(), {programs.self, "--gtest_filter=TransactionFaultWorker.*"});
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return RunProgram(argv.data());
}

void ExpectNoTemporaryFiles(const std::string& root) {
  for (const auto& [path, state] : Snapshot(root)) EXPECT_EQ(path.find(".orvalle-"), std::string::npos) << path;
}

// Each operation in turn meets a folder it may not write: the updater runs
// as an unprivileged user, since root would write anyway.
TEST(TransactionFaultTest, AReadOnlyFolderAtEachStepRollsBackAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the updater as another user";
  OpenCopies copies;
  const WorkerPrograms programs{copies.AddSelf(), copies.Add(ORVALLE_DIFF)};
  struct Case {
    const char* folder;
    const char* code;
  };
  for (const Case& c : {Case{"bin/", "151"}, Case{"lib/", "150"}, Case{"bases/", "152"}, Case{"data/", "151"}}) {
    SCOPED_TRACE(c.folder);
    TempDir dir;
    ProductTree tree(dir.path());
    tree.Build();
    const TreeSnapshot before = Snapshot(tree.Product());
    const std::string chown = "chown -R 65534:65534 '" + dir.path() + "'";
    ASSERT_EQ(std::system(chown.c_str()), 0);
    ASSERT_EQ(::chmod(tree.Product(c.folder).c_str(), 0555), 0);
    const std::string id = std::to_string(kNobody);
    EXPECT_EQ(RunWorker(tree, {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"}, c.code, programs), 0);
    ASSERT_EQ(::chmod(tree.Product(c.folder).c_str(), 0755), 0);
    const TreeSnapshot after = Snapshot(tree.Product());
    EXPECT_EQ(before, after) << DescribeDifference(before, after);
    ExpectNoTemporaryFiles(dir.path());
  }
}

TEST(TransactionFaultTest, AFullDiskRollsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempDir dir;
  ProductTree tree(dir.path());
  tree.Build();
  // Larger than the tmpfs the worker mounts over the bases folder.
  WriteFile(tree.Download("bases/new/d.avc"), std::string(200000, 'd'));
  const TreeSnapshot before = Snapshot(tree.Product());
  EXPECT_EQ(RunWorker(tree, {"unshare", "-m"}, "152", {}, tree.Product("bases")), 0);
  const TreeSnapshot after = Snapshot(tree.Product());
  EXPECT_EQ(before, after) << DescribeDifference(before, after);
  ExpectNoTemporaryFiles(dir.path());
}

}  // namespace
