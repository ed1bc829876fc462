// The rollback run and the mirror run of the engine against sites made by
// sitebuild and served by nginx; updates through tinyproxy and vsftpd.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/updater_engine/site_fixture.h"
#include "updater/model/local_file.h"
#include "updater/model/tests/model_test_util.h"
#include "updater/model/tests/recording_log.h"
#include "updater/transaction/journal_file.h"
#include "updater/transfer/updater_result.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class RollbackTest : public ::testing::Test, public SiteFixture {
 protected:
  // Installs site 1, then site 2, which changes both bases.
  void UpdateTwice() {
    MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", PatternBytes(9000, 2)}});
    MakeVersion(2, {{"daily.zeb", PatternBytes(3300, 5)}, {"main.zeb", PatternBytes(9100, 6)}});
    Serve(1);
    ASSERT_EQ(RunUpdate(), kUpdaterOk);
    first_ = FileTree(Bases());
    Serve(2);
    ASSERT_EQ(RunUpdate(), kUpdaterOk);
    ASSERT_NE(FileTree(Bases()), first_);
  }
  std::string Reserve() const { return settings.BackUpPath; }
  std::map<std::string, std::string> first_;
};

// The reserve is emptied but for the run locks a run as another user than
// root holds there (the rollback's own among them).
TEST_F(RollbackTest, BringsBackThePreviousBasesAndEmptiesTheReserve) {
  ASSERT_NO_FATAL_FAILURE(UpdateTwice());
  const std::string lock = Reserve() + kReserveLockFolder + "/folder-1-2.lock";
  std::filesystem::create_directories(Reserve() + kReserveLockFolder);
  WriteFile(lock, "1\n");
  EngineRecord record;
  EXPECT_EQ(RunRollback(&record), kUpdaterOk);
  EXPECT_TRUE(FileTree(Bases()) == first_) << "bases differ from the first site";
  EXPECT_EQ(ReadFile(lock), "1\n");
  std::filesystem::remove_all(Reserve() + kReserveLockFolder);
  EXPECT_TRUE(FileTree(Reserve()).empty());
  EXPECT_FALSE(std::filesystem::exists(JournalFolder(Bases())));
  EXPECT_THAT(record.events, Contains("UPD_RollbackStart"));
  EXPECT_THAT(record.events, Contains("UPD_RollbackDone Result=true"));
}

std::string WithoutFileSigns(std::string text) {
  for (size_t at; (at = text.find(" FileSign=\"")) != std::string::npos;)
    text.erase(at, text.find('"', at + 11) + 1 - at);
  return text;
}

TEST_F(RollbackTest, RefusalsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(UpdateTwice());
  const std::string description = Reserve() + std::string(StripLeadingSlash(Bases())) + "master.xml";
  const std::string daily = Reserve() + std::string(StripLeadingSlash(Bases())) + "daily.zeb";
  enum Change { kRemove, kFlip, kSameAsReserve, kUnsignEntries };
  struct Case {
    const char* name;
    std::string file;
    Change change;
    int result;
    const char* error;
  } cases[] = {
      {"reserve description missing", description, kRemove, kUpdaterNoReserveDescription, "UPD_Error Body=131"},
      {"reserve description signature", description, kFlip, kUpdaterBadSignature, "UPD_Error Body=142"},
      {"reserved file signature", daily, kFlip, kUpdaterReservedFilesBad, "UPD_Error Body=133"},
      {"reserve entries without signature", description, kUnsignEntries, kUpdaterReservedFilesBad,
       "UPD_Error Body=133"},
      {"installed as old as the reserve", Bases() + "master.xml", kSameAsReserve, kUpdaterReserveNotOlder,
       "UPD_Error Body=134"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string good = ReadFile(c.file);
    if (c.change == kRemove)
      ::unlink(c.file.c_str());
    else if (c.change == kFlip)
      FlipByte(c.file, good.size() - 5);
    else if (c.change == kUnsignEntries)
      WriteSigned(c.file, WithoutFileSigns(good.substr(0, good.find("</UpdateFiles>")) + "</UpdateFiles>\n"));
    else
      WriteFile(c.file, ReadFile(description));
    const auto bases = FileTree(Bases());
    const auto reserve = FileTree(Reserve());
    EngineRecord record;
    EXPECT_EQ(RunRollback(&record), c.result);
    EXPECT_THAT(record.events, Contains(c.error));
    EXPECT_THAT(record.events, Contains("UPD_RollbackDone Result=false"));
    EXPECT_TRUE(FileTree(Bases()) == bases);
    EXPECT_TRUE(FileTree(Reserve()) == reserve);
    WriteFile(c.file, good);
  }
  EXPECT_EQ(RunRollback(), kUpdaterOk);
}

TEST_F(RollbackTest, RestoreTheTransactionRefusesIsNoSuccess) {
  ASSERT_NO_FATAL_FAILURE(UpdateTwice());
  const auto bases = FileTree(Bases());
  const auto reserve = FileTree(Reserve());
  // The same reserve named through "..": the transaction takes no folder
  // with such a component.
  settings.BackUpPath = folder_.path() + "/tmp/../reserve/";
  EngineRecord record;
  EXPECT_EQ(RunRollback(&record), kUpdaterReservedFilesBad);
  EXPECT_THAT(record.events, Contains("UPD_RollbackDone Result=false"));
  EXPECT_TRUE(FileTree(Bases()) == bases);
  EXPECT_TRUE(FileTree(Reserve()) == reserve);
}

TEST_F(RollbackTest, FailureMidwayUndoesAndKeepsTheReserve) {
  ASSERT_NO_FATAL_FAILURE(UpdateTwice());
  // main.zeb cannot be replaced: a folder with content stands in its place,
  // its reserve copy cannot be made, and the console's answer to the reserve
  // question gives up, which undoes what was restored before.
  const std::string main = ReadFile(Bases() + "main.zeb");
  ::unlink((Bases() + "main.zeb").c_str());
  ::mkdir((Bases() + "main.zeb").c_str(), 0755);
  WriteFile(Bases() + "main.zeb/keep", "x");
  const auto bases = FileTree(Bases());
  const auto reserve = FileTree(Reserve());
  RecordingLog recorded;
  log = &recorded;
  EngineRecord record;
  EXPECT_EQ(RunRollback(&record), kUpdaterCancelled);
  EXPECT_TRUE(FileTree(Bases()) == bases) << "a rolled back file stayed";
  for (const auto& [name, content] : reserve) {
    ASSERT_TRUE(std::filesystem::exists(Reserve() + name)) << name;
    EXPECT_TRUE(ReadFile(Reserve() + name) == content) << name;
  }
  EXPECT_THAT(recorded.All(), HasSubstr("reserve copies are kept in '" + Reserve() + "'"));
  EXPECT_THAT(record.events, Contains("UPD_RollbackDone Result=false"));

  // Once the obstacle is gone the same reserve brings the first site back.
  std::filesystem::remove_all(Bases() + "main.zeb");
  WriteFile(Bases() + "main.zeb", main);
  log = nullptr;
  EXPECT_EQ(RunRollback(), kUpdaterOk);
  EXPECT_TRUE(FileTree(Bases()) == first_);
}

// The description is restored last, after both bases: a folder in its place
// makes the transaction fail there and undo the bases. Nothing of the
// rollback stays behind, and the reserve serves the next one.
TEST_F(RollbackTest, FailureAtTheLastFileUndoesEverything) {
  ASSERT_NO_FATAL_FAILURE(UpdateTwice());
  const std::string description = ReadFile(Bases() + "master.xml");
  ::unlink((Bases() + "master.xml").c_str());
  ::mkdir((Bases() + "master.xml").c_str(), 0755);
  WriteFile(Bases() + "master.xml/keep", "x");
  const auto bases = FileTree(Bases());
  const auto reserve = FileTree(Reserve());
  EXPECT_NE(RunRollback(), kUpdaterOk);
  EXPECT_TRUE(FileTree(Bases()) == bases);
  EXPECT_TRUE(FileTree(Reserve()) == reserve);
  EXPECT_FALSE(std::filesystem::exists(JournalFolder(Bases())));
  std::filesystem::remove_all(Bases() + "master.xml");
  WriteFile(Bases() + "master.xml", description);
  EXPECT_EQ(RunRollback(), kUpdaterOk);
  EXPECT_TRUE(FileTree(Bases()) == first_);
}

// An update whose files cannot be switched changes nothing, and the reserve
// still holds the copies of the last good update: that one can still be
// rolled back.
TEST_F(RollbackTest, AFailedUpdateKeepsTheRollbackOfTheLastGoodOne) {
  ASSERT_NO_FATAL_FAILURE(UpdateTwice());
  const auto second = FileTree(Bases());
  const auto reserve = FileTree(Reserve());
  MakeVersion(3, {{"daily.zeb", PatternBytes(3400, 8)}, {"main.zeb", PatternBytes(9200, 9)}}, 2);
  Serve(3);
  // daily.zeb cannot be copied to the reserve: a folder stands there.
  ::unlink((Bases() + "daily.zeb").c_str());
  ::mkdir((Bases() + "daily.zeb").c_str(), 0755);
  WriteFile(Bases() + "daily.zeb/keep", "x");
  EngineRecord record;
  RunUpdate(&record);
  EXPECT_THAT(record.events, Contains(HasSubstr("UPD_ComponentRolledBack")));
  EXPECT_TRUE(FileTree(Reserve()) == reserve) << "the reserve of the last good update is gone";
  std::filesystem::remove_all(Bases() + "daily.zeb");
  WriteFile(Bases() + "daily.zeb", second.at("daily.zeb"));
  EXPECT_TRUE(FileTree(Bases()) == second);
  EXPECT_EQ(RunRollback(), kUpdaterOk);
  EXPECT_TRUE(FileTree(Bases()) == first_) << "bases differ from the first site";
}

TEST_F(RollbackTest, ListsReservedFilesRelativeToTheReserve) {
  std::vector<STRING> listed;
  const std::string dir = folder_.path() + "/listing/";
  std::filesystem::create_directories(dir + "a/b");
  WriteFile(dir + "a/b/x.zeb", "1");
  WriteFile(dir + "x.zeb", "2");
  ASSERT_TRUE(ListReservedFiles(listed, dir, nullptr));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<STRING>{"a/b/x.zeb", "x.zeb"}));
  std::filesystem::remove_all(dir + "a");
  ::unlink((dir + "x.zeb").c_str());
  EXPECT_FALSE(ListReservedFiles(listed, dir, nullptr));
}

class MirrorTest : public ::testing::Test, public SiteFixture {
 protected:
  void SetUp() override {
    mirror_ = folder_.path() + "/mirror/";
    ::mkdir(mirror_.c_str(), 0755);
    MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", PatternBytes(9000, 2)}});
    Serve(1);
    settings.Retranslation = true;
    settings.RetranslationPath = mirror_;
  }
  std::string mirror_;
};

TEST_F(MirrorTest, BuildsMirrorThenUpdatesFromIt) {
  EngineRecord record;
  ASSERT_EQ(RunUpdate(&record), kUpdaterOk);
  for (const char* name : {"master.xml", "daily.zeb", "main.zeb"}) {
    EXPECT_TRUE(ReadFile(mirror_ + "index/" + name) == ReadFile(SitePath(1, std::string("index/") + name))) << name;
    EXPECT_TRUE(ReadFile(Bases() + name) == ReadFile(SitePath(1, std::string("index/") + name))) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(mirror_ + ".closed"));
  EXPECT_THAT(record.events, Contains("UPD_RetranslationDone Result=true"));
  // Nothing the mirror run wrote lies outside the mirror and the work folders.
  for (const auto& [name, content] : FileTree(folder_.path()))
    EXPECT_TRUE(name.rfind("mirror/", 0) == 0 || name.rfind("bases/", 0) == 0 || name.rfind("reserve/", 0) == 0 ||
                name.rfind("tmp/", 0) == 0 || name.rfind("site/", 0) == 0 || name.rfind("files/", 0) == 0 ||
                name.rfind("nginx/", 0) == 0)
        << name;

  // A second product takes the mirror as a local folder.
  SiteFixture other;
  other.settings.UpdateServerUrl = mirror_;
  EXPECT_EQ(other.RunUpdate(), kUpdaterOk);
  EXPECT_TRUE(ReadFile(other.Bases() + "daily.zeb") == ReadFile(SitePath(1, "index/daily.zeb")));
}

TEST_F(MirrorTest, RefreshesMirrorWithDifferencesAndNothingNewStillUpdates) {
  ASSERT_EQ(RunUpdate(), kUpdaterOk);
  // Nothing new: the mirror run ends with 10 and the update goes on from it.
  EngineRecord idle;
  EXPECT_EQ(RunUpdate(&idle), kUpdaterNothingToUpdate);
  EXPECT_THAT(idle.events, Contains("UPD_RetranslationDone Result=false"));
  EXPECT_FALSE(std::filesystem::exists(mirror_ + ".closed"));

  std::string changed = PatternBytes(9000, 2);
  changed.replace(10, 5, "fresh");
  MakeVersion(2, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", changed}}, 1);
  Serve(2);
  RecordingLog recorded;
  log = &recorded;
  EXPECT_EQ(RunUpdate(), kUpdaterOk) << recorded.All();
  // The mirror carries what the site carries, differences included, so that
  // its clients can fetch only those.
  for (const auto& [name, content] : FileTree(SitePath(2, "index")))
    EXPECT_TRUE(ReadFile(mirror_ + "index/" + name) == content) << name;
  EXPECT_TRUE(ReadFile(Bases() + "main.zeb") == ReadFile(SitePath(2, "index/main.zeb")));
}

// The mirror hands its differences to its clients as they are: one that is
// not the size its description names is not put into the mirror.
TEST_F(MirrorTest, DifferenceThatDoesNotFitItsDescriptionIsRefused) {
  ASSERT_EQ(RunUpdate(), kUpdaterOk);
  std::string changed = PatternBytes(9000, 2);
  changed.replace(10, 5, "fresh");
  MakeVersion(2, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", changed}}, 1);
  std::string diff;
  for (const auto& [name, content] : FileTree(SitePath(2, "index")))
    if (name != "master.xml" && name != "daily.zeb" && name != "main.zeb") diff = name;
  ASSERT_FALSE(diff.empty());
  const std::string good = ReadFile(SitePath(2, "index/" + diff));
  for (const bool grow : {false, true}) {
    SCOPED_TRACE(grow ? "longer" : "shorter");
    const std::string bad = grow ? good + "x" : good.substr(0, good.size() - 1);
    WriteFile(SitePath(2, "index/" + diff), bad);
    Serve(2);
    EngineRecord record;
    RunUpdate(&record);
    EXPECT_THAT(record.events, Contains("UPD_RetranslationDone Result=false"));
    EXPECT_FALSE(ReadFile(mirror_ + "index/" + diff) == bad);
    EXPECT_FALSE(ReadFile(mirror_ + "index/main.zeb") == changed);
  }
}

// The mirror's lock counts as another run's only when it is a file of this
// user naming a running orvalle: anything else there (a file naming any
// pid, as pid 1 that always runs, one another holds a flock on, a link, a
// FIFO, a folder) is named in the report and replaced by the run's own. A
// mirror that cannot be locked is not built, but the bases are updated from
// the site all the same; the run fails when they needed nothing.
TEST_F(MirrorTest, OnlyALockOfARunningOrvalleRefusesTheMirror) {
  const std::string lock = mirror_ + ".closed";
  // A process of this program and user: to a lock file naming it, a
  // running orvalle.
  const HeldChild live([] { return true; });
  ASSERT_TRUE(live.ok());
  const std::string livePid = std::to_string(live.pid()) + "\n";
  WriteFile(lock, livePid);
  RecordingLog refusal;
  log = &refusal;
  EXPECT_EQ(RunUpdate(), kUpdaterOk);
  EXPECT_EQ(ReadFile(lock), livePid);
  EXPECT_THAT(refusal.All(), HasSubstr("is locked by running process " + std::to_string(live.pid()) +
                                       " (its lock file " + lock + ")"));
  EXPECT_THAT(refusal.All(),
              HasSubstr("The mirror in " + mirror_ + " was not built; the bases are updated from the sites"));
  EXPECT_FALSE(std::filesystem::exists(mirror_ + "index"));
  EXPECT_TRUE(ReadFile(Bases() + "daily.zeb") == ReadFile(SitePath(1, "index/daily.zeb")));
  EXPECT_EQ(RunUpdate(), kUpdaterLocalFileFailed);

  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const struct {
    const char* name;
    std::string text;
    bool flocked;  // another process holds a flock on it meanwhile
    bool another;  // the file is nobody's
    std::string why;
  } cases[] = {
      {"pid 1, no orvalle", "1\n", false, false, "process 1 is no running orvalle"},
      {"a process gone, the file flocked", std::to_string(gone) + "\n", true, false,
       "process " + std::to_string(gone) + " is no running orvalle"},
      {"no process", "", false, false, "it names no process"},
      {"the running orvalle, in another user's file", livePid, false, true,
       "it belongs to user 65534, not to the user orvalle runs as"},
  };
  RecordingLog recorded;
  log = &recorded;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.another && ::geteuid() != 0) continue;
    WriteFile(lock, c.text);
    if (c.another) {
      ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    }
    const int flocked = c.flocked ? ::open(lock.c_str(), O_RDONLY) : -1;
    if (c.flocked) {
      ASSERT_EQ(::flock(flocked, LOCK_EX), 0);
    }
    EngineRecord record;
    TestUpdater updater(settings, product, &lists, &record, log);
    ASSERT_EQ(updater.GetUpdaterConfiguration(), 0);
    EXPECT_TRUE(updater.LockDir(mirror_));
    if (flocked >= 0) ::close(flocked);
    EXPECT_EQ(ReadFile(lock), std::to_string(::getpid()) + "\n");
    EXPECT_THAT(recorded.All(), HasSubstr("The lock file " + lock + " is no lock of a running orvalle (" + c.why +
                                          "): it is replaced"));
    EXPECT_TRUE(updater.UnlockDir(mirror_));
    EXPECT_FALSE(std::filesystem::exists(lock));
  }
  const std::string target = folder_.path() + "/target";
  WriteFile(target, "target");
  const struct {
    const char* kind;
    std::function<bool()> plant;
  } others[] = {
      {"a symbolic link", [&] { return ::symlink(target.c_str(), lock.c_str()) == 0; }},
      {"a FIFO", [&] { return ::mkfifo(lock.c_str(), 0644) == 0; }},
      {"a folder", [&] { return std::filesystem::create_directories(lock + "/inner"); }},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(c.plant());
    EngineRecord record;
    TestUpdater updater(settings, product, &lists, &record, log);
    ASSERT_EQ(updater.GetUpdaterConfiguration(), 0);
    EXPECT_TRUE(updater.LockDir(mirror_));
    EXPECT_EQ(ReadFile(lock), std::to_string(::getpid()) + "\n");
    EXPECT_THAT(recorded.All(), HasSubstr("The lock file " + lock + " is no lock of a running orvalle (it is " +
                                          c.kind + "): it is replaced"));
    EXPECT_TRUE(updater.UnlockDir(mirror_));
  }
  EXPECT_EQ(ReadFile(target), "target");

  // Another run's lock is that run's to remove; one that is none is not.
  {
    EngineRecord record;
    TestUpdater updater(settings, product, &lists, &record, log);
    ASSERT_EQ(updater.GetUpdaterConfiguration(), 0);
    WriteFile(lock, livePid);
    EXPECT_FALSE(updater.UnlockDir(mirror_));
    EXPECT_EQ(ReadFile(lock), livePid);
    WriteFile(lock, "1\n");
    EXPECT_TRUE(updater.UnlockDir(mirror_));
  }

  // A whole run past a stale lock: the mirror is built (the bases already
  // hold its set).
  WriteFile(lock, std::to_string(gone) + "\n");
  EXPECT_EQ(RunUpdate(), kUpdaterNothingToUpdate);
  EXPECT_THAT(recorded.All(), HasSubstr("Taking over stale lock file (" + lock + ")"));
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_TRUE(ReadFile(mirror_ + "index/daily.zeb") == ReadFile(SitePath(1, "index/daily.zeb")));
}

// The bases are updated from the mirror the run built and still holds (its
// run lock): a lock file that turns up there meanwhile, from another
// program or a left-over, is no site's lock and keeps nothing from them.
TEST_F(MirrorTest, TheMirrorThisRunHoldsIsNoLockedSite) {
  EngineRecord record;
  bool unlocking = false;
  record.onMessage = [&](int type, int code) {
    if (type == kMessageStageStart && code == kMsgUnlockFolder) unlocking = true;
    if (!unlocking || type != kMessageStageEnd) return;
    WriteFile(mirror_ + ".closed", "1\n");
    unlocking = false;
  };
  EXPECT_EQ(RunUpdate(&record), kUpdaterOk);
  EXPECT_TRUE(std::filesystem::exists(mirror_ + ".closed"));
  EXPECT_TRUE(ReadFile(Bases() + "daily.zeb") == ReadFile(SitePath(1, "index/daily.zeb")));
  EXPECT_THAT(record.events, Not(Contains("UPD_Error Body=143")));
}

TEST_F(MirrorTest, UnreachableSourceEndsTheRunAndFreesTheMirror) {
  const ReservedPort closed;
  settings.UpdateServerUrl = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  EngineRecord record;
  EXPECT_EQ(RunUpdate(&record), kUpdaterDownloadFailed);
  EXPECT_THAT(record.events, Contains("UPD_RetranslationDone Result=false"));
  EXPECT_FALSE(std::filesystem::exists(mirror_ + ".closed"));
  EXPECT_TRUE(FileTree(mirror_).empty());
  EXPECT_TRUE(BaseFiles().empty());
}

TEST_F(MirrorTest, LockHoldsThisProcessWhileTheMirrorIsWritten) {
  RecordingLog recorded;
  log = &recorded;
  EngineRecord record;
  TestUpdater updater(settings, product, &lists, &record, log);
  ASSERT_EQ(updater.GetUpdaterConfiguration(), 0);
  ASSERT_TRUE(updater.LockDir(mirror_));
  EXPECT_EQ(ReadFile(mirror_ + ".closed"), std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(updater.LockDir(mirror_));  // the run's own lock
  EXPECT_TRUE(updater.UnlockDir(mirror_));
  EXPECT_FALSE(updater.UnlockDir(mirror_));
}

class TransportTest : public ::testing::Test, public SiteFixture {
 protected:
  void SetUp() override {
    MakeVersion(1, {{"daily.zeb", PatternBytes(3000, 1)}, {"main.zeb", PatternBytes(90000, 2)}});
  }
  void ExpectInstalled() {
    for (const char* name : {"master.xml", "daily.zeb", "main.zeb"})
      EXPECT_TRUE(ReadFile(Bases() + name) == ReadFile(SitePath(1, std::string("index/") + name))) << name;
  }
};

TEST_F(TransportTest, UpdatesThroughTinyproxyWithBasicAuth) {
  Serve(1);
  TinyproxyServer proxy(folder_, true);
  ASSERT_TRUE(proxy.up());
  settings.UseProxy = true;
  settings.ProxyHost = "127.0.0.1";
  settings.ProxyPort = proxy.port();
  settings.ProxyAuthorization = true;
  settings.ProxyUser = "px";
  settings.ProxyPassword = "ppw";
  RecordingLog recorded;
  log = &recorded;
  ASSERT_EQ(RunUpdate(), kUpdaterOk);
  ExpectInstalled();
  const std::string proxyLog = ReadFile(folder_ / "tinyproxy-auth/tinyproxy.log");
  EXPECT_THAT(proxyLog, HasSubstr("GET " + nginx_->url("http", "/index/master.xml")));
  EXPECT_THAT(proxyLog, HasSubstr("GET " + nginx_->url("http", "/index/main.zeb")));
  EXPECT_THAT(recorded.All(), Not(HasSubstr("ppw")));
}

TEST_F(TransportTest, UpdatesFromVsftpdPassiveAndActive) {
  if (!CanRunVsftpd()) GTEST_SKIP() << "vsftpd needs root";
  VsftpdServer ftp(folder_, SitePath(1));
  ASSERT_TRUE(ftp.up());
  settings.UpdateServerUrl = ftp.url("ftp", "/");
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    std::filesystem::remove_all(Bases());
    ::mkdir(Bases().c_str(), 0755);
    lists = UpdaterListsData();
    settings.PassiveFtp = passive;
    ::truncate((folder_ / "vsftpd/protocol.log").c_str(), 0);
    ASSERT_EQ(RunUpdate(), kUpdaterOk);
    ExpectInstalled();
    const std::string protocol = ReadFile(folder_ / "vsftpd/protocol.log");
    EXPECT_THAT(protocol, HasSubstr(passive ? "\"PASV\"" : "\"PORT "));
    EXPECT_THAT(protocol, Not(HasSubstr(passive ? "\"PORT " : "\"PASV\"")));
    EXPECT_THAT(protocol, HasSubstr("\"RETR "));
  }
}

}  // namespace
