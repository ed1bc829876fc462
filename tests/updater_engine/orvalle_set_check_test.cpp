// The real orvalle's check of a new set before it is switched in: it puts
// together the files the new set's list names (and nothing else of the
// bases folder), reads them as the daemon's user will, knows the bases
// folder by what it is, and says what failed when it cannot.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fd_io.h"
#include "engine/core/engine/zum_av_engine.h"
#include "tests/updater_engine/orvalle_set_fixture.h"
#include "tests/updater_engine/owner_user.h"
#include "updater/engine/set_load_child.h"
#include "updater/model/tests/model_test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What the daemon's engine process does on a reload: drop to the owner
// user, then open the bases folder with the engine's loader. Empty when the
// set loaded, else what the loader said.
std::string DaemonLoads(const std::string& bases, const User& user, const std::string& tmp) {
  int ends[2];
  if (::pipe(ends) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0)
      ::_exit(3);
    ::setenv("TMP", tmp.c_str(), 1);
    std::string why;
    try {
      ZumAvEngine engine;
      engine.LoadBases(bases.c_str(), nullptr, nullptr);
      ::_exit(0);
    } catch (const ZumAVerror& error) {
      why = error.text();
    } catch (...) {
      why = "an unexpected failure";
    }
    WriteAll(ends[1], why);
    ::_exit(2);
  }
  ::close(ends[1]);
  std::string said;
  char block[256];
  for (ssize_t got; (got = ReadSome(ends[0], block, sizeof block)) > 0;) said.append(block, size_t(got));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
  return said.empty() ? "the loader ended with " + std::to_string(status) : said;
}

class OrvalleSetCheckTest : public OrvalleSetTest {
 protected:
  // The bases hold the bundled list and a base file that is noise; the site
  // offers the bundled set, so that the base file is replaced and the
  // description added.
  void OfferTheBundledSetOverNoise(int version) {
    const Tree bundled = BundledSet();
    StartOver(Bases(), root_ + "reserve", {{"zeb.set", bundled.at("zeb.set")}, {"vestra.zeb", PatternBytes(5000, 7)}});
    date = "20122026 12" + std::to_string(10 + version);
    MakeVersion(version, bundled);
    Serve(version);
  }
  // A description of the version whose every entry names its folder as
  // localPath, signed anew.
  void SetLocalPath(int version, const std::string& localPath) {
    const std::string master = SitePath(version, "index/master.xml");
    std::string text = ReadFile(master);
    text = text.substr(0, text.find("</UpdateFiles>\n") + 15);
    const std::string given = "LocalPath=\"%BaseFolder%\"";
    for (size_t at = text.find(given); at != std::string::npos; at = text.find(given, at + 1))
      text.replace(at, given.size(), "LocalPath=\"" + localPath + "\"");
    WriteSigned(master, text);
  }
};

// A bases folder the daemon's user reads (its own, or root's with its
// group), files mode 0640: every file an update replaces or adds is its
// reader's as the one it replaces, or as the folder's other files, and the
// daemon loads the new set. Before, every new file was root's, mode 0640:
// root's check loaded it, and the daemon's reload failed. Bases the
// daemon's user cannot read are refused: the check reads as it does.
TEST_F(OrvalleSetCheckTest, TheDaemonsUserReadsWhatAnUpdateInstalls) {
  const std::optional<User> daemon = OwnerUser();
  if (!daemon) GTEST_SKIP() << "no user zumuser (scripts/deps makes it)";
  const std::string daemonTmp = root_ + "daemon-tmp";
  fs::create_directories(daemonTmp);
  ASSERT_EQ(::chown(daemonTmp.c_str(), daemon->uid, daemon->gid), 0);
  const struct {
    const char* name;
    uid_t folderOwner;
    uid_t fileOwner;
    gid_t group;
    mode_t fileMode;
    bool daemonReads;
  } cases[] = {
      {"the daemon's folder, its files 0640", daemon->uid, daemon->uid, daemon->gid, 0640, true},
      {"root's folder, files of the daemon's group 0640", 0, 0, daemon->gid, 0640, true},
      {"root's files 0600", 0, 0, 0, 0600, false},
  };
  int version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfferTheBundledSetOverNoise(++version);
    ASSERT_EQ(::chown(Bases().c_str(), c.folderOwner, c.group), 0);
    ASSERT_EQ(::chmod(Bases().c_str(), 0750), 0);
    for (const auto& [name, content] : FileTree(Bases())) {
      ASSERT_EQ(::chown((Bases() + name).c_str(), c.fileOwner, c.group), 0);
      ASSERT_EQ(::chmod((Bases() + name).c_str(), c.fileMode), 0);
    }
    const Tree before = FileTree(Bases());
    const Outcome run = Run();
    if (!c.daemonReads) {
      ExpectRefused(run, before,
                    "cannot be read by the daemon's user zumuser (vestra.zeb would be owner 0, group 0, mode 0600)");
      continue;
    }
    EXPECT_EQ(run.code, 1) << run.out << Report();
    EXPECT_TRUE(run.posted);
    for (const char* name : {"vestra.zeb", "zeb.set", "master.xml"}) {
      struct stat st {};
      ASSERT_EQ(::stat((Bases() + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, c.fileOwner) << name;
      EXPECT_EQ(st.st_gid, c.group) << name;
      EXPECT_EQ(st.st_mode & 07777, c.fileMode) << name;
    }
    EXPECT_EQ(ReadFile(Bases() + "vestra.zeb"), BundledSet().at("vestra.zeb"));
    EXPECT_EQ(DaemonLoads(Bases(), *daemon, daemonTmp), "");
  }
}

// A description naming the bases folder by another path ("%BaseFolder%/.",
// a doubled slash, a link to it) names the bases folder: its set is
// checked, and one that does not load is refused. Before, the check knew
// the folder by its text alone and let such a set in. sitebuild refuses to
// write such a path.
TEST_F(OrvalleSetCheckTest, AFolderNamedAnotherWayIsTheBasesFolder) {
  const std::string link = root_ + "bases-link";
  ASSERT_EQ(::symlink(Bases().c_str(), link.c_str()), 0);
  const std::string bundledList = BundledSet().at("zeb.set");
  const std::string paths[] = {"%BaseFolder%/.", "%BaseFolder%//", link};
  int version = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    StartOver(Bases(), root_ + "reserve", BundledSet());
    const Tree before = FileTree(Bases());
    date = "20122026 12" + std::to_string(10 + ++version);
    MakeVersion(version, {{"zeb.set", bundledList}, {"vestra.zeb", PatternBytes(5000, 7)}});
    SetLocalPath(version, path);
    Serve(version);
    ExpectRefused(Run(), before, "");
    // Refused by the check, or (a link) by the transaction that follows no
    // link: never installed.
    if (path != link) {
      EXPECT_THAT(Report(), HasSubstr("does not load with the engine ("));
    }
  }
  // A later genuine set installs: nothing froze the bases' date.
  date = "21122026 1200";
  MakeVersion(++version, {{"daily.zeb", PatternBytes(3300, 3)}});
  Serve(version);
  const Outcome next = Run();
  EXPECT_EQ(next.code, 1) << next.out << Report();
  // sitebuild writes no such path.
  const std::string files = root_ + "files/refused/";
  fs::create_directories(files);
  WriteFile(files + "daily.zeb", "x");
  WriteFile(files + "product.json", R"({"local_path": "%BaseFolder%/.", "files": [{"name": "daily.zeb"}]})");
  const std::string out = root_ + "site/refused";
  const std::string product = files + "product.json";
  const char* argv[] = {
      "/usr/bin/python3",          SITEBUILD, "--product", product.c_str(), "--files",       files.c_str(), "--key",
      VESTRA_TEST_SIGN_KEY ".key", "--out",   out.c_str(), "--signtool",    VESTRA_SIGNTOOL, nullptr};
  EXPECT_NE(RunProgram(argv), 0);
  EXPECT_FALSE(fs::exists(out + "/index/master.xml"));
}

// A file nobody signed in the bases folder (a sparse 4 GiB one the daemon's
// user may put there) is never copied: the check takes the files the new
// set's list names, each within the size the description signs for it, so
// a small run folder holds it. A listed file larger than the set allows is
// refused unread. Before, root copied every file of the folder, whatever
// its size, and filled the run folder.
TEST_F(OrvalleSetCheckTest, OnlyTheNewSetsFilesAreCopiedWithinTheirSize) {
  const std::string small = root_ + "small/";
  fs::create_directories(small);
  prelude_ = "mount -t tmpfs -o size=16m tmpfs " + small + " && ";
  tmp_ = small;
  const off_t huge = off_t(4) << 30;
  // A file of no set beside the bundled set: the update goes through.
  StartOver(Bases(), root_ + "reserve", BundledSet());
  WriteFile(Bases() + "planted.bin", "");
  ASSERT_EQ(::truncate((Bases() + "planted.bin").c_str(), huge), 0);
  date = "20122026 1200";
  MakeVersion(1, {{"daily.zeb", PatternBytes(3300, 3)}});
  Serve(1);
  const Outcome update = Run();
  EXPECT_EQ(update.code, 1) << update.out << Report();
  EXPECT_TRUE(update.posted);
  // The set's own base file, grown to 4 GiB where the run keeps it: the
  // check refuses it by its size without reading it.
  StartOver(Bases(), root_ + "reserve", BundledSet());
  ASSERT_EQ(::truncate((Bases() + "vestra.zeb").c_str(), huge), 0);
  date = "21122026 1200";
  MakeVersion(2, {{"daily.zeb", PatternBytes(3300, 4)}});
  Serve(2);
  // (The bases are not read whole here: 4 GiB.)
  const Outcome refused = Run();
  EXPECT_EQ(refused.code, 10) << refused.out;
  EXPECT_FALSE(refused.posted);
  EXPECT_THAT(Report(), HasSubstr("cannot be checked before it is installed (vestra.zeb is larger (4294967296 bytes)"));
  EXPECT_FALSE(fs::exists(Bases() + "daily.zeb"));
  EXPECT_EQ(fs::file_size(Bases() + "vestra.zeb"), uint64_t(huge));
}

// A copy for the check that a full run folder cannot take says what failed:
// before, the report said "Failed to create dir .../set-check".
TEST_F(OrvalleSetCheckTest, AFailedCopySaysWhatFailed) {
  const Tree bundled = BundledSet();
  OfferTheBundledSetOverNoise(1);
  const Tree before = FileTree(Bases());
  // Room for the downloads, not for their copies beside them.
  const size_t room = bundled.at("vestra.zeb").size() + bundled.at("zeb.set").size() + 64 * 1024;
  const std::string small = root_ + "small/";
  fs::create_directories(small);
  prelude_ = "mount -t tmpfs -o size=" + std::to_string(room) + " tmpfs " + small + " && ";
  tmp_ = small;
  const Outcome run = Run();
  ExpectRefused(run, before, "cannot be checked before it is installed (the copy of ");
  EXPECT_THAT(Report(), HasSubstr("No space left on device"));
  EXPECT_THAT(Report() + run.out, Not(HasSubstr("Failed to create dir")));
}

}  // namespace

namespace {

// A process as /proc tells it: its state letter ('T' stopped, 'Z' ended;
// 0 when it is gone) and its process group.
struct ProcessSeen {
  char state = 0;
  long group = 0;
};
ProcessSeen Seen(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  ProcessSeen seen;
  if (close == std::string::npos || close + 2 >= stat.size()) return seen;
  seen.state = stat[close + 2];
  long parent = 0;
  std::sscanf(stat.c_str() + close + 3, " %ld %ld", &parent, &seen.group);
  return seen;
}

// Stops the loader once it is in a group of its own (its setup done), and
// waits until it is stopped; its state then ('T', or 'Z' when it ended).
char StopAfterSetup(pid_t pid) {
  for (int i = 0; i < 100000; ++i) {
    ::kill(pid, SIGSTOP);
    ProcessSeen seen;
    for (int j = 0; j < 100000 && (seen = Seen(pid)).state != 'T' && seen.state != 'Z' && seen.state != 0; ++j)
      ::sched_yield();
    if (seen.state != 'T' || seen.group == pid) return seen.state;
    ::kill(pid, SIGCONT);
    ::sched_yield();
  }
  return 0;
}

// The loader's child of a run killed during its check (SIGKILL, no cleanup):
// it holds none of the run's descriptors, so the run lock is free at once,
// and it ends with the run instead of loading on. Before, it lived on in a
// process group of its own holding the lock until its load ended.
TEST(SetLoadChildTest, DiesWithItsRunAndHoldsNoneOfItsDescriptors) {
  char pattern[] = "/tmp/set-load-kill.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string check = dir + "/check/";
  fs::create_directories(check + "set");
  fs::create_directories(check + "tmp");
  // A signed list naming a large file keeps the loader reading a while.
  WriteSigned(check + "set/zeb.set", "big.zeb\n");
  WriteFile(check + "set/big.zeb", "");
  ASSERT_EQ(::truncate((check + "set/big.zeb").c_str(), off_t(256) << 20), 0);
  const std::string lock = dir + "/run.lock";
  WriteFile(lock, "");
  // The child outlives its run: it comes to this process to be waited for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  const pid_t run = ::fork();
  if (run == 0) {
    const int held = ::open(lock.c_str(), O_RDWR);  // inherited by a fork, as a run lock may be
    if (held < 0 || ::flock(held, LOCK_EX) != 0) ::_exit(3);
    bool said = false;
    LoadSetInChild(check + "set", check + "tmp", 60, [&] {
      if (!said) said = ::write(started[1], "s", 1) == 1;
      return false;
    });
    ::_exit(0);
  }
  ::close(started[1]);
  char byte = 0;
  ASSERT_EQ(ReadSome(started[0], &byte, 1), 1);
  ::close(started[0]);
  const std::string children = ReadFile("/proc/" + std::to_string(run) + "/task/" + std::to_string(run) + "/children");
  const pid_t loader = static_cast<pid_t>(std::atol(children.c_str()));
  ASSERT_GT(loader, 0);
  ASSERT_EQ(StopAfterSetup(loader), 'T') << "the loader ended before it was caught";
  ::kill(run, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  // The run lock is free while the loader is still there (stopped).
  const int again = ::open(lock.c_str(), O_RDWR);
  EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0) << "the loader holds the lock of its killed run";
  ::close(again);
  ::kill(loader, SIGCONT);
  ASSERT_EQ(::waitpid(loader, &status, 0), loader);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // Killed with its run: never a load that went on (0 loaded, 2 did not).
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the loader went on after its run was killed: " << status;
  fs::remove_all(dir);
}

}  // namespace
