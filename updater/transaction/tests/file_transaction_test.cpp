// FileTransaction on a real product tree: every operation kind with its
// events, the waits and questions, and rollbacks that leave every file as it
// was.
#include "updater/transaction/file_transaction.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "updater/model/local_file.h"
#include "updater/transaction/durable_install.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/transaction/tests/transaction_test_util.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class FileTransactionTest : public testing::Test {
 protected:
  FileTransactionTest() : tree_(dir_.path()) {
    tree_.Build();
    transaction_.SetDiffUtilPath(ORVALLE_DIFF);
  }

  int Run() { return transaction_.Run(&cancelled_, &failed_); }
  std::string Event(const char* event, const std::string& path) { return std::string(event) + " Filename=" + path; }
  // A utility that runs the given shell text with the three paths as $1..$3.
  std::string Utility(const std::string& body) {
    const std::string path = dir_ / ("utility" + std::to_string(++utilities_) + ".sh");
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The tree's transform alone, with the utility, in a transaction of its
  // own logging to *log.
  int RunTransformAlone(const std::string& utility, RecordingLog* log, unsigned seconds = 600) {
    RecordingJournal journal;
    FileTransaction transaction(log, &journal, &verifier_, &callbacks_);
    transaction.SetDiffUtilPath(utility);
    transaction.SetDiffTimeLimit(seconds);
    EXPECT_TRUE(transaction.AddOperation(kOperationTransform, "c.avc", tree_.Product("data/"), tree_.Download("data/"),
                                         tree_.ReserveOf(tree_.Product("data/")), &tree_.transformEntry, 0));
    return transaction.Run(&cancelled_, &failed_);
  }

  TempDir dir_;
  ProductTree tree_;
  RecordingLog log_;
  RecordingJournal journal_;
  SignatureVerifier verifier_;
  ScriptedCallbacks callbacks_;
  FileTransaction transaction_{&log_, &journal_, &verifier_, &callbacks_};
  bool cancelled_ = false;
  AtomicFileOperation failed_;
  int utilities_ = 0;
};

TEST_F(FileTransactionTest, AppliesEveryOperationKindAndKeepsReserveCopies) {
  tree_.AddAll(transaction_);
  ASSERT_EQ(transaction_.Operations().size(), 5u);
  ASSERT_EQ(Run(), kTransactionDone) << log_.All();
  EXPECT_THAT(journal_.events, ElementsAre(Event("UPD_FileReplaced", tree_.Product("bin/engine")),
                                           Event("UPD_FileRemoved", tree_.Product("lib/old.so")),
                                           Event("UPD_FileAdded", tree_.Product("bases/new/d.avc")),
                                           Event("UPD_FileTransformed", tree_.Product("data/c.avc")),
                                           Event("UPD_FileReplaced", tree_.Product("data/c.avc"))));
  EXPECT_FALSE(cancelled_);
  EXPECT_TRUE(log_.Contains("Running file transaction"));

  TreeSnapshot product = Snapshot(tree_.Product());
  EXPECT_EQ(product["bin/engine"], (FileState{tree_.newEngine, 0755}));  // the replaced file's mode
  EXPECT_EQ(product.count("lib/old.so"), 0u);
  EXPECT_EQ(product["bases/new/d.avc"], (FileState{tree_.newBase, 0644}));
  EXPECT_EQ(product["data/c.avc"].content, tree_.newC);
  for (const auto& [path, state] : product) EXPECT_THAT(path, testing::Not(HasSubstr(".orvalle-")));

  EXPECT_EQ(ReadFile(tree_.ReserveOf(tree_.Product("bin/")) + "engine"), tree_.oldEngine);
  EXPECT_EQ(ReadFile(tree_.ReserveOf(tree_.Product("lib/")) + "old.so"), tree_.oldLibrary);
  EXPECT_EQ(ReadFile(tree_.ReserveOf(tree_.Product("data/")) + "c.avc"), tree_.oldC);
}

TEST_F(FileTransactionTest, AnEmptyTransactionDoesNothing) {
  EXPECT_EQ(Run(), kTransactionDone);
  EXPECT_TRUE(journal_.events.empty());
  EXPECT_TRUE(log_.Contains("Running file transaction"));
}

TEST_F(FileTransactionTest, AddOperationChecksItsArguments) {
  const std::string target = tree_.Product("data/");
  const std::string source = tree_.Download("data/");
  const std::string reserve = tree_.ReserveOf(target);
  struct Case {
    const char* what;
    std::string name, target, source, reserve;
    bool ok;
  };
  for (const Case& c : {Case{"plain", "c.avc", target, source, reserve, true},
                        Case{"parent name", "..", target, source, reserve, false},
                        Case{"folder in name", "x/c.avc", target, source, reserve, false},
                        Case{"empty name", "", target, source, reserve, false},
                        Case{"relative target", "c.avc", "product/data/", source, reserve, false},
                        Case{"dot-dot target", "c.avc", target + "../../etc/", source, reserve, false},
                        Case{"dot-dot source", "c.avc", target, source + "../", reserve, false},
                        Case{"dot-dot reserve", "c.avc", target, source, reserve + "../", false}}) {
    SCOPED_TRACE(c.what);
    RecordingLog log;
    FileTransaction transaction(&log, &journal_, &verifier_, &callbacks_);
    EXPECT_EQ(transaction.AddOperation(kOperationReplace, c.name, c.target, c.source, c.reserve, nullptr, 0), c.ok);
    EXPECT_EQ(transaction.Operations().size(), c.ok ? 1u : 0u);
    // The refusal names the folder refused.
    for (const std::string* folder : {&c.target, &c.source, &c.reserve}) {
      if (folder->find("..") != std::string::npos || folder->front() != '/') {
        EXPECT_THAT(log.All(), HasSubstr("the folder '" + *folder + "' is not absolute"));
      }
    }
  }

  // A transform needs its entry and a Difference entry; the operation after
  // it replaces the file when the difference applies to the file itself.
  struct TransformCase {
    const char* from;
    int diffIndex;
    bool withInfo;
    std::vector<int> types;
  };
  for (const TransformCase& c :
       {TransformCase{"", 0, true, {kOperationTransform, kOperationReplace}},
        TransformCase{"c.avc", 0, true, {kOperationTransform, kOperationReplace}},
        TransformCase{"b.avc", 0, true, {kOperationTransform, kOperationAdd}}, TransformCase{"", 1, true, {}},
        TransformCase{"../b", 0, true, {}}, TransformCase{"", 0, false, {}}}) {
    SCOPED_TRACE(std::string(c.from) + " " + std::to_string(c.diffIndex));
    UpdateInfo::FileInfo info = tree_.transformEntry;
    info.Difference[0].FromFile.Filename = c.from;
    FileTransaction transaction(&log_, &journal_, &verifier_, &callbacks_);
    EXPECT_EQ(transaction.AddOperation(kOperationTransform, "c.avc", target, source, reserve,
                                       c.withInfo ? &info : nullptr, c.diffIndex),
              !c.types.empty());
    std::vector<int> types;
    for (const AtomicFileOperation& op : transaction.Operations()) types.push_back(op.type);
    EXPECT_EQ(types, c.types);
  }
  EXPECT_TRUE(log_.Contains("Lack of diff parameter in atomic 'Transform' file operation"));
}

// A step that fails is not tried again (a full disk stays full): the
// replace gives up at once, without waiting or asking, with the installed
// file untouched and its reserve copy gone.
TEST_F(FileTransactionTest, AFailingStepGivesUpAtOnce) {
  ::unlink(tree_.Download("bin/engine").c_str());
  ASSERT_TRUE(transaction_.AddOperation(kOperationReplace, "engine", tree_.Product("bin/"), tree_.Download("bin/"),
                                        tree_.ReserveOf(tree_.Product("bin/")), nullptr, 0));
  EXPECT_EQ(Run(), kTransactionRolledBack);
  EXPECT_EQ(journal_.Count("UPD_Error Body=139"), 1);
  EXPECT_EQ(journal_.events.back(), "UPD_Error Body=151 Filename=" + tree_.Product("bin/engine"));
  EXPECT_TRUE(log_.Contains("Failed to copy a new version of file (" + tree_.Product("bin/engine") + "), giving up"));
  EXPECT_TRUE(log_.Contains("Restored"));
  EXPECT_EQ(failed_.name, "engine");
  EXPECT_FALSE(cancelled_);
  EXPECT_TRUE(callbacks_.requests.empty());
  EXPECT_THAT(callbacks_.messages, testing::Not(testing::Contains("0:39"))) << "a wait before a retry";
  EXPECT_EQ(ReadFile(tree_.Product("bin/engine")), tree_.oldEngine);
  EXPECT_NE(::access((tree_.ReserveOf(tree_.Product("bin/")) + "engine").c_str(), F_OK), 0);
}

// A file another user planted with set-user or set-group bits, replaced and
// then put back from its reserve copy when a later step fails, comes back
// without them: the copy is root's, and would run that user's program as
// root.
TEST_F(FileTransactionTest, NoCopyCarriesSetIdBits) {
  const std::string engine = tree_.Product("bin/engine");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(engine.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(engine.c_str(), 06755), 0);
  ::unlink(tree_.Download("bases/new/d.avc").c_str());
  tree_.AddAll(transaction_);
  EXPECT_EQ(Run(), kTransactionRolledBack) << log_.All();
  struct stat st {};
  ASSERT_EQ(::stat(engine.c_str(), &st), 0);
  EXPECT_EQ(ReadFile(engine), tree_.oldEngine);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A FIFO planted in place of a file to replace fails the step at once: root's
// run never waits on it with its lock held.
TEST_F(FileTransactionTest, AFifoInPlaceOfAFileFailsItsStepWithoutWaiting) {
  const std::string engine = tree_.Product("bin/engine");
  ASSERT_EQ(::unlink(engine.c_str()), 0);
  ASSERT_EQ(::mkfifo(engine.c_str(), 0644), 0);
  ASSERT_TRUE(transaction_.AddOperation(kOperationReplace, "engine", tree_.Product("bin/"), tree_.Download("bin/"),
                                        tree_.ReserveOf(tree_.Product("bin/")), nullptr, 0));
  EXPECT_EQ(Run(), kTransactionRolledBack) << log_.All();
  struct stat st {};
  ASSERT_EQ(::lstat(engine.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FileTransactionTest, AReplacedFileKeepsItsModeWithoutSetIdBits) {
  ASSERT_EQ(::chmod(tree_.Product("bin/engine").c_str(), 06755), 0);
  tree_.AddAll(transaction_);
  ASSERT_EQ(Run(), kTransactionDone) << log_.All();
  EXPECT_EQ(Snapshot(tree_.Product())["bin/engine"], (FileState{tree_.newEngine, 0755}));
  struct stat st {};
  ASSERT_EQ(::stat((tree_.ReserveOf(tree_.Product("bin/")) + "engine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Bases another user reads (its files, mode 0640): a replaced file keeps
// its owner, group and mode, and a new one takes those of the folder's
// other files, so that user still reads them. Before, both became root's.
TEST_F(FileTransactionTest, NewVersionsKeepTheOwnerGroupAndModeTheirReaderHad) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files to another user";
  const std::string data = tree_.Product("data/");
  ASSERT_EQ(::chown((data + "c.avc").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((data + "c.avc").c_str(), 0640), 0);
  WriteFile(tree_.Download("data/e.avc"), "a new base file\n");
  tree_.AddAll(transaction_);
  ASSERT_TRUE(transaction_.AddOperation(kOperationAdd, "e.avc", data, tree_.Download("data/"), tree_.ReserveOf(data),
                                        nullptr, 0));
  ASSERT_EQ(Run(), kTransactionDone) << log_.All();
  for (const char* name : {"c.avc", "e.avc"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, 65534u) << name;
    EXPECT_EQ(st.st_gid, 65534u) << name;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  }
  EXPECT_EQ(ReadFile(data + "c.avc"), tree_.newC);
}

// The reserve folder cannot be made (a file stands in its way): answer 2
// repeats the step, any other answer fails the operation; without callbacks
// it fails at once.
TEST_F(FileTransactionTest, AFailedReserveWriteAsksAndRetriesOnAnswerTwo) {
  WriteFile(dir_ / "blocker", "x");
  const std::string reserve = dir_ / "blocker/sub/";
  for (bool withCallbacks : {true, false}) {
    SCOPED_TRACE(withCallbacks);
    RecordingJournal journal;
    ScriptedCallbacks callbacks;
    callbacks.reserveScript = {kAnswerRetry};
    bool cancelled = false;
    FileTransaction transaction(&log_, &journal, &verifier_, withCallbacks ? &callbacks : nullptr);
    ASSERT_TRUE(transaction.AddOperation(kOperationRemove, "old.so", tree_.Product("lib/"), tree_.Download("lib/"),
                                         reserve, nullptr, 0));
    EXPECT_EQ(transaction.Run(&cancelled, nullptr), kTransactionRolledBack);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(journal.Count("UPD_Error Body=140"), withCallbacks ? 2 : 1);
    EXPECT_EQ(callbacks.requests.size(), withCallbacks ? 2u : 0u);
    EXPECT_EQ(ReadFile(tree_.Product("lib/old.so")), tree_.oldLibrary);
  }
}

TEST_F(FileTransactionTest, UnknownOperationTypeCrashesWithoutEvent) {
  // Only Run can meet such a type: AddOperation takes any number.
  for (int type : {0, 5}) {
    FileTransaction transaction(&log_, &journal_, &verifier_, &callbacks_);
    ASSERT_TRUE(transaction.AddOperation(type, "engine", tree_.Product("bin/"), tree_.Download("bin/"),
                                         tree_.ReserveOf(tree_.Product("bin/")), nullptr, 0));
    EXPECT_EQ(transaction.Run(&cancelled_, &failed_), kTransactionCrashed);
  }
  EXPECT_TRUE(journal_.events.empty());
  EXPECT_EQ(failed_.type, 0);
  EXPECT_TRUE(log_.Contains("Unknown atomic file operation, giving up"));
}

// Every way the transform can fail rolls back the three operations before
// it: the product is byte for byte as before, the folders made are gone. The
// same tree serves every case, so a rollback also leaves it fit for the next
// run.
TEST_F(FileTransactionTest, AFailedTransformRollsBackEverythingBeforeIt) {
  const std::string installed = tree_.Product("data/c.avc");
  const std::string result = tree_.Download("data/c.avc");
  const std::string size = std::to_string(tree_.newC.size());
  const std::string good = tree_.transformEntry.FileSign;
  struct Case {
    const char* what;
    std::string utility;
    std::string sign;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"utility fails", Utility("exit 1"), good, "Failed to perform diff transformation of '" + installed + "'"},
      {"no utility", "", good, "Failed to perform diff transformation of '" + installed + "'"},
      {"good result, status 1", Utility(std::string(ORVALLE_DIFF) + " \"$1\" \"$2\" \"$3\"; exit 1"), good,
       "Failed to perform diff transformation of '" + installed + "'"},
      {"no result", Utility("exit 0"), good, "Resulting transformation file does not exist"},
      {"wrong size", Utility("echo short > \"$3\""), good, "Got wrong file size after filetransformation"},
      {"unsigned result", Utility("/usr/bin/head -c " + size + " /dev/zero > \"$3\""), good,
       "Failed to get file signature for file (" + result + ")"},
      {"other signature", ORVALLE_DIFF, std::string(58, 'A'), "Wrong signature for file (" + result + ")"},
      {"no signature", ORVALLE_DIFF, "", "No signature to check the transformation result (" + result + ") against"},
  };
  const TreeSnapshot before = Snapshot(tree_.Product());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingLog log;
    RecordingJournal journal;
    FileTransaction transaction(&log, &journal, &verifier_, &callbacks_);
    transaction.SetDiffUtilPath(c.utility);
    tree_.transformEntry.FileSign = c.sign;
    tree_.AddAll(transaction);
    EXPECT_EQ(transaction.Run(&cancelled_, &failed_), kTransactionRolledBack) << log.All();
    EXPECT_TRUE(log.Contains(c.line)) << log.All();
    EXPECT_THAT(journal.events, ElementsAre(Event("UPD_FileReplaced", tree_.Product("bin/engine")),
                                            Event("UPD_FileRemoved", tree_.Product("lib/old.so")),
                                            Event("UPD_FileAdded", tree_.Product("bases/new/d.avc")),
                                            "UPD_Error Body=153 Filename=" + installed,
                                            Event("UPD_FileRolledBack", tree_.Product("bases/new/d.avc")),
                                            Event("UPD_FileRolledBack", tree_.Product("lib/old.so")),
                                            Event("UPD_FileRolledBack", tree_.Product("bin/engine"))));
    const TreeSnapshot after = Snapshot(tree_.Product());
    EXPECT_EQ(before, after) << DescribeDifference(before, after);
    EXPECT_TRUE(log.Contains("Restoring dirs structure"));
    EXPECT_TRUE(Snapshot(dir_ / "reserve/").empty()) << DescribeDifference({}, Snapshot(dir_ / "reserve/"));
    EXPECT_EQ(failed_.type, kOperationTransform);
  }
}

// A difference that is not the one its entry names (no signature named, or
// another, or bytes changed on the way) never reaches the utility.
TEST_F(FileTransactionTest, ARefusedDifferenceNeverReachesTheUtility) {
  const std::string diff = tree_.Download("data/c.avc.vcdiff");
  const std::string good = tree_.transformEntry.Difference[0].DiffFile.FileSign;
  const std::string ran = dir_ / "utility-ran";
  const std::string utility = Utility("touch " + ran);
  const std::string bytes = ReadFile(diff);
  for (const std::string& sign : {std::string(), std::string(58, 'B'), good}) {
    SCOPED_TRACE(sign);
    if (sign == good) FlipByte(diff, 3);
    RecordingLog log;
    tree_.transformEntry.Difference[0].DiffFile.FileSign = sign;
    EXPECT_EQ(RunTransformAlone(utility, &log), kTransactionRolledBack);
    EXPECT_TRUE(log.Contains("Wrong signature of difference file (" + diff + ")")) << log.All();
  }
  WriteFile(diff, bytes);
  EXPECT_FALSE(PathExists(ran)) << "the utility ran on a refused difference";
}

// The utility writes no more than the announced size of the result and a
// margin, and runs no longer than its time: past either it is stopped.
TEST_F(FileTransactionTest, TheDiffUtilityIsBoundedInOutputAndTime) {
  const std::string marker = dir_ / "status";
  const std::string pid = dir_ / "pid";
  const std::string child = dir_ / "child";
  const std::string failed = "Failed to perform diff transformation of '" + tree_.Product("data/c.avc") + "'";
  // Each case can meet only the bound it tests, however loaded the machine:
  // the output case has time far beyond its need, and the time cases write
  // nothing, far below the output bound, and sleep far beyond their time.
  constexpr unsigned kNoTimeBound = 600;
  constexpr unsigned kTimeBound = 3;
  struct Case {
    const char* what;
    std::string utility;
    unsigned seconds;
    std::string line;
  } cases[] = {
      {"endless output", Utility("/usr/bin/head -c 50000000 /dev/zero > \"$3\"; echo $? > " + marker), kNoTimeBound,
       "Got wrong file size after filetransformation"},
      {"endless run", Utility("echo $$ > " + pid + "; exec /bin/sleep 6000"), kTimeBound, failed},
      {"endless child", Utility("/bin/sleep 6000 & echo $! > " + child + "; wait"), kTimeBound, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingLog log;
    EXPECT_EQ(RunTransformAlone(c.utility, &log, c.seconds), kTransactionRolledBack) << log.All();
    EXPECT_TRUE(log.Contains(c.line)) << log.All();
  }
  // head was stopped at its bound (SIGXFSZ: 128 + 25), not after 50 MB.
  EXPECT_EQ(ReadFile(marker), "153\n");
  // The utility that would have slept was killed, and nothing of it runs on.
  ASSERT_FALSE(ReadFile(pid).empty()) << "the utility was stopped before it began";
  const pid_t sleeper = std::stoi(ReadFile(pid));
  EXPECT_TRUE(::kill(sleeper, 0) != 0 && errno == ESRCH);
  // Nor does a program it started: it went with the utility's group.
  const std::string stat = "/proc/" + ReadFile(child).substr(0, ReadFile(child).find('\n')) + "/stat";
  auto running = [&] {
    const std::string text = ReadFile(stat);
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  };
  for (int i = 0; i < 3000 && running(); ++i) ::usleep(10000);
  EXPECT_FALSE(running()) << "the utility's child still runs";
}

// The updater's standard output may be a log larger than the utility may
// write: the utility writes nothing there, and a line it prints is no
// reason for it to die.
TEST_F(FileTransactionTest, TheDiffUtilityWritesNothingToTheUpdatersOutput) {
  const std::string output = dir_ / "big.log";
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_GE(::dup2(fd, 1), 0);
  RecordingLog log;
  const int result =
      RunTransformAlone(Utility("echo working; echo trouble >&2; exec " ORVALLE_DIFF " \"$1\" \"$2\" \"$3\""), &log);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  EXPECT_EQ(result, kTransactionDone) << log.All();
  EXPECT_EQ(ReadFile(tree_.Product("data/c.avc")), tree_.newC);
  struct stat st {};
  ASSERT_EQ(::stat(output.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 64 << 20);
}

// The rollback run puts every reserve copy into one folder: two files of one
// name, or two operations on one file, must still get their own copies back.
TEST_F(FileTransactionTest, FilesOfOneNameNeverShareAReserveCopy) {
  const std::string shared = dir_ / "rollback/";
  ASSERT_TRUE(MakeDirs(tree_.Download("lib"), nullptr));
  WriteFile(tree_.Product("lib/engine"), "library engine\n");
  WriteFile(tree_.Download("lib/engine"), "new library engine\n");
  const TreeSnapshot before = Snapshot(tree_.Product());
  auto replace = [&](const std::string& folder) {
    ASSERT_TRUE(transaction_.AddOperation(kOperationReplace, "engine", tree_.Product(folder), tree_.Download(folder),
                                          shared, nullptr, 0));
  };
  replace("bin/");
  replace("lib/");
  replace("bin/");
  // Fails: nothing to install.
  ASSERT_TRUE(transaction_.AddOperation(kOperationAdd, "missing", tree_.Product("bin/"), tree_.Download("bin/"), shared,
                                        nullptr, 0));
  EXPECT_EQ(Run(), kTransactionRolledBack) << log_.All();
  EXPECT_EQ(journal_.Count(Event("UPD_FileRolledBack", tree_.Product("bin/engine"))), 2);
  const TreeSnapshot after = Snapshot(tree_.Product());
  EXPECT_EQ(before, after) << DescribeDifference(before, after);
}

// An add that finds the file already there keeps a reserve copy and puts
// it back on rollback; a plain add is removed again.
TEST_F(FileTransactionTest, AnAddOverAnExistingFileIsUndoneLikeAReplace) {
  WriteFile(tree_.Product("bin/d.avc"), "installed d\n");
  WriteFile(tree_.Download("bin/d.avc"), "new d\n");
  WriteFile(tree_.Download("bin/e.avc"), "new e\n");
  const TreeSnapshot before = Snapshot(tree_.Product());
  for (const char* name : {"d.avc", "e.avc"}) {
    ASSERT_TRUE(transaction_.AddOperation(kOperationAdd, name, tree_.Product("bin/"), tree_.Download("bin/"),
                                          tree_.ReserveOf(tree_.Product("bin/")), nullptr, 0));
  }
  ASSERT_TRUE(transaction_.AddOperation(kOperationReplace, "engine", tree_.Product("bin/"), dir_ / "nowhere/",
                                        tree_.ReserveOf(tree_.Product("bin/")), nullptr, 0));
  EXPECT_EQ(Run(), kTransactionRolledBack) << log_.All();
  const TreeSnapshot after = Snapshot(tree_.Product());
  EXPECT_EQ(before, after) << DescribeDifference(before, after);
}

// A new version whose signature is not the one its entry names is never
// installed.
TEST_F(FileTransactionTest, ANewVersionMustCarryTheSignatureOfItsEntry) {
  const std::string signedNew = tree_.Download("data/c.avc");
  WriteSigned(signedNew, "new c\n");
  UpdateInfo::FileInfo entry;
  entry.FileSign = SigntoolSignature(signedNew);
  UpdateInfo::FileInfo wrong;
  wrong.FileSign = std::string(58, 'B');
  for (UpdateInfo::FileInfo* info : {&wrong, &entry}) {
    FileTransaction transaction(&log_, &journal_, &verifier_, &callbacks_);
    ASSERT_TRUE(transaction.AddOperation(kOperationReplace, "c.avc", tree_.Product("data/"), tree_.Download("data/"),
                                         tree_.ReserveOf(tree_.Product("data/")), info, 0));
    const int result = transaction.Run(&cancelled_, nullptr);
    EXPECT_EQ(result, info == &entry ? kTransactionDone : kTransactionRolledBack);
    EXPECT_EQ(ReadFile(tree_.Product("data/c.avc")), info == &entry ? ReadFile(signedNew) : tree_.oldC);
  }
  EXPECT_TRUE(log_.Contains("Wrong signature for file (" + signedNew + ")"));
}

}  // namespace
