// Root's orvalle (OrvalleMain in a child) on the installed layout against
// what another user can do without writing to its folders: the owner user
// ("zumuser") or "nobody" puts a program of its own first in the PATH root
// passes on, holds a flock on the folders the run shares with it, plants
// what it likes in a mirror folder of its own, points TMP at its link or
// uses up /tmp's inodes; and against a hostile site. Nothing of it runs as
// root, stops an update, leads it elsewhere or holds it past the limits of
// its configuration.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/updater_engine/owner_user.h"
#include "tests/updater_engine/installed_layout.h"
#include "tests/updater_engine/orvalle_child.h"
#include "tests/updater_transfer/servers.h"
#include "updater/frontend/run_lock.h"
#include "updater/model/tests/model_test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr User kNobodyUser{kNobody, kNobody};

// A process of the user (HeldChild) that runs act and holds what it took.
class AsUserMeanwhile : public HeldChild {
 public:
  AsUserMeanwhile(User user, const std::function<bool()>& act, const std::function<void()>& again = nullptr)
      : HeldChild(
            [user, act] {
              return ::setgroups(0, nullptr) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
                     ::setresuid(user.uid, user.uid, user.uid) == 0 && act();
            },
            again) {}
};

// A flock on each path, taken by opening it for reading.
bool FlockAll(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  }
  return true;
}

class OrvalleOtherUserTest : public InstalledLayoutTest {
 protected:
  // A folder the test makes, with its owner and mode.
  std::string Folder(const std::string& name, User owner, mode_t mode) {
    const std::string path = root_ + name + "/";
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string Mirror() const { return root_ + "mirrors/m/"; }
  void MakeMirror(User owner) {
    Folder("mirrors", {0, 0}, 0755);
    Folder("mirrors/m", owner, 0755);
  }
};

// su without "-" passes the caller's PATH on to root; the installed command
// begins with a bare "dd", and the owner user has a "dd" of its own first in
// that PATH. The command runs with the fixed PATH and nothing else of the
// caller's environment.
TEST_F(OrvalleOtherUserTest, PostUpdateCommandRunsWithAFixedPathOnly) {
  const std::optional<User> owner = OwnerUser();
  if (!owner) GTEST_SKIP() << "no user zumuser (scripts/deps makes it)";
  const std::string bin = Folder("userbin", *owner, 0755);
  const std::string planted = root_ + "planted-ran";
  WriteFile(bin + "dd", "#!/bin/sh\n/usr/bin/touch " + planted + "\n");
  ASSERT_EQ(::chown((bin + "dd").c_str(), owner->uid, owner->gid), 0);
  ::chmod((bin + "dd").c_str(), 0755);
  const std::string control = Folder("control", *owner, 0700);
  extraOptions_ = "PostUpdateCmd=dd if=/dev/null of=" + control +
                  ".c_db_reload oflag=nofollow,nonblock conv=notrunc status=none && env > " + root_ + "env\n";
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  ::setenv("CALLERS_OWN", "1", 1);
  const int code = RunAlone(1);
  ::setenv("PATH", path.c_str(), 1);
  ::unsetenv("CALLERS_OWN");
  EXPECT_EQ(code, 1) << Why();
  EXPECT_FALSE(fs::exists(planted)) << "root ran the owner user's dd";
  EXPECT_TRUE(fs::exists(control + ".c_db_reload")) << Why();
  const std::string env = ReadFile(root_ + "env");
  EXPECT_NE(env.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("CALLERS_OWN"), std::string::npos) << env;
  EXPECT_EQ(env.find("TMP="), std::string::npos) << env;
  EXPECT_TRUE(Said("was executed with code 0")) << Why();
}

// The daemon's user must read the bases, and other hosts' orvalle the
// mirror: any user may open those folders and hold a flock on them, which
// locks nothing. The run lock lies where no other user can open it.
TEST_F(OrvalleOtherUserTest, FlocksOfOtherUsersStopNoRun) {
  const std::optional<User> owner = OwnerUser();
  if (!owner) GTEST_SKIP() << "no user zumuser (scripts/deps makes it)";
  ::chmod(root_.c_str(), 0711);
  ::chmod(Bases().c_str(), 0755);
  MakeMirror({0, 0});
  const struct {
    const char* name;
    User user;
    int version;
  } cases[] = {{"nobody", kNobodyUser, 1}, {"the owner user", *owner, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AsUserMeanwhile holder(c.user, [this] { return FlockAll({Bases(), Mirror()}); });
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(RunAlone(c.version, {"-u", Mirror()}), 1) << Why();
    EXPECT_FALSE(Said("Another updater is running")) << Why();
    EXPECT_TRUE(ReadFile(Mirror() + "index/daily.zeb") == ReadFile(SitePath(c.version, "index/daily.zeb")));
    EXPECT_TRUE(ReadFile(Bases() + "daily.zeb") == ReadFile(SitePath(c.version, "index/daily.zeb")));
  }
  struct stat st {};
  ASSERT_EQ(::lstat(kRootLockFolder, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_TRUE(AsNobody([] { return ::opendir(kRootLockFolder) == nullptr && errno == EACCES; }));
}

// The owner of a mirror folder could stop every mirror run, and every
// update from the mirror, with one file: a folder, a link or a FIFO at the
// mirror's lock, a lock naming pid 1 (always alive) it holds flocks on, one
// it makes again whenever it is gone, a FIFO at the description it renamed
// the index folder for; and so could a user who may change the folder
// above it. Root's run refuses such a mirror at its start, naming it, and
// updates the bases from the site; the run fails all the same (the mirror
// was not built), and makes nothing in that mirror.
TEST_F(OrvalleOtherUserTest, TheOwnerOfAMirrorFolderStopsNoUpdate) {
  const std::string mark = Mirror() + ".closed";
  const std::string refused = ": the mirror is not built, and the bases are updated from the sites";
  const std::string notOwn = "The retranslation folder " + Mirror().substr(0, Mirror().size() - 1) +
                             " belongs to user 65534, not to the user orvalle runs as (0)" + refused;
  const std::string mirrors = root_ + "mirrors";
  const std::string parentOpen =
      "The retranslation folder " + Mirror().substr(0, Mirror().size() - 1) + " lies in " + mirrors +
      ", which user 65534 owns with mode 0755: others could put another folder in its place" + refused;
  const auto makeMark = [mark] {
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return errno == EEXIST;
    const bool written = ::write(fd, "1\n", 2) == 2;
    ::close(fd);
    return written;
  };
  const struct {
    const char* name;
    User parentOwner, mirrorOwner;
    std::function<bool()> plant;  // as nobody
    std::function<void()> again;  // as nobody, over and over during the run
    bool flock;                   // nobody holds flocks on the mirror and its mark
    std::string line;
  } cases[] = {
      {"a folder at its lock", User{0, 0}, kNobodyUser, [&] { return ::mkdir(mark.c_str(), 0755) == 0; }, nullptr,
       false, notOwn},
      {"a link at its lock", User{0, 0}, kNobodyUser, [&] { return Link(Secret(), mark); }, nullptr, false, notOwn},
      {"a FIFO at its lock", User{0, 0}, kNobodyUser, [&] { return ::mkfifo(mark.c_str(), 0644) == 0; }, nullptr, false,
       notOwn},
      {"a lock naming pid 1, flocked", User{0, 0}, kNobodyUser, makeMark, nullptr, true, notOwn},
      {"a lock made again whenever it is gone", User{0, 0}, kNobodyUser, makeMark, [&] { makeMark(); }, false, notOwn},
      {"a FIFO at the description", User{0, 0}, kNobodyUser,
       [&] {
         return ::mkdir((Mirror() + "index").c_str(), 0755) == 0 &&
                ::mkfifo((Mirror() + "index/master.xml").c_str(), 0644) == 0;
       },
       nullptr, false, notOwn},
      {"root's mirror in a folder the user may change", kNobodyUser, User{0, 0}, [] { return true; }, nullptr, false,
       parentOpen},
  };
  KeepStart();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackToStart();
    fs::remove_all(mirrors);
    Folder("mirrors", c.parentOwner, 0755);
    Folder("mirrors/m", c.mirrorOwner, 0755);
    ASSERT_TRUE(AsNobody(c.plant));
    const AsUserMeanwhile holder(
        kNobodyUser,
        [&] {
          return !c.flock || FlockAll({Mirror(), mark});
        },
        c.again);
    ASSERT_TRUE(holder.ok());
    // The bases changed and were announced; the mirror not built fails the run.
    EXPECT_EQ(RunAlone(1, {"-u", Mirror()}), 10) << Why();
    EXPECT_TRUE(Said(c.line)) << c.line << "\n" << Why();
    EXPECT_TRUE(ReadFile(Bases() + "daily.zeb") == ReadFile(SitePath(1, "index/daily.zeb")));
    EXPECT_FALSE(Said("Server resource is locked")) << Why();
    for (const auto& entry : fs::recursive_directory_iterator(Mirror())) {
      struct stat st {};
      EXPECT_TRUE(::lstat(entry.path().c_str(), &st) != 0 || st.st_uid != 0) << entry.path() << " is root's";
    }
    if (HasFailure()) return;
  }
  // The bases hold the site's set already: the run changed nothing, and fails.
  EXPECT_EQ(RunAlone(1, {"-u", Mirror()}), 10) << Why();
  EXPECT_TRUE(Said(parentOpen)) << Why();
  EXPECT_EQ(ReadFile(Secret()), "root only\n");
}

// Root's own mirror: what stands at its lock (left from before, or put
// there by another program of root's) is no lock of a running orvalle,
// whatever it is: named, removed and replaced, and the mirror and the bases
// are updated. A lock made again whenever it is gone may cost the mirror
// (the run says why it gave its lock up), never the bases: the mirror the
// run built and holds is not a locked site to it.
TEST_F(OrvalleOtherUserTest, WhatStandsAtTheLockOfItsOwnMirrorIsReplaced) {
  const std::string mark = Mirror() + ".closed";
  const auto makeMark = [mark] {
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return;
    (void)!::write(fd, "1\n", 2);
    ::close(fd);
  };
  const struct {
    const char* name;
    std::function<bool()> plant;
    std::function<void()> again;  // over and over during the run
    std::string why;
  } cases[] = {
      {"a folder", [&] { return fs::create_directories(mark + "/inner"); }, nullptr, "it is a folder): it is replaced"},
      {"a link", [&] { return Link(Secret(), mark); }, nullptr, "it is a symbolic link): it is replaced"},
      {"a FIFO", [&] { return ::mkfifo(mark.c_str(), 0644) == 0; }, nullptr, "it is a FIFO): it is replaced"},
      {"a lock naming pid 1",
       [&] {
         makeMark();
         return true;
       },
       nullptr, "process 1 is no running orvalle): it is replaced"},
      // Now empty, now naming pid 1: either is no lock.
      {"a lock made again whenever it is gone",
       [&] {
         makeMark();
         return true;
       },
       makeMark, ""},
  };
  KeepStart();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackToStart();
    fs::remove_all(root_ + "mirrors");
    MakeMirror({0, 0});
    ASSERT_TRUE(c.plant());
    const HeldChild other([] { return true; }, c.again);
    ASSERT_TRUE(other.ok());
    const int code = RunAlone(1, {"-u", Mirror()});
    EXPECT_TRUE(Said("The lock file " + mark + " is no lock of a running orvalle (" + c.why)) << Why();
    EXPECT_TRUE(ReadFile(Bases() + "daily.zeb") == ReadFile(SitePath(1, "index/daily.zeb")));
    EXPECT_FALSE(Said("Server resource is locked")) << Why();
    const bool built = ReadFile(Mirror() + "index/daily.zeb") == ReadFile(SitePath(1, "index/daily.zeb"));
    EXPECT_TRUE(built || (c.again && Said("was replaced 3 times, and each time another took its place"))) << Why();
    // A mirror not built fails the run, though the bases changed.
    EXPECT_EQ(code, built ? 1 : 10) << Why();
    if (HasFailure()) return;
  }
  // A lock naming a running orvalle of root's (its pid used again since the
  // run that made it ended): the run holds the folder's run lock, so no
  // other run of this host works there, and the lock is stale. It stopped
  // the mirror, and nothing but the report said so.
  BackToStart();
  fs::remove_all(root_ + "mirrors");
  MakeMirror({0, 0});
  const HeldChild orvalle([] { return true; });  // the program the runs are, as root
  ASSERT_TRUE(orvalle.ok());
  WriteFile(mark, std::to_string(orvalle.pid()) + "\n");
  EXPECT_EQ(RunAlone(1, {"-u", Mirror()}), 1) << Why();
  EXPECT_TRUE(Said("The lock file " + mark + " is no lock of a running orvalle (process " +
                   std::to_string(orvalle.pid()) + " holds no run lock of the folder, this run does): it is replaced"))
      << Why();
  EXPECT_FALSE(Said("is locked by running process")) << Why();
  EXPECT_EQ(ReadFile(Mirror() + "index/daily.zeb"), ReadFile(SitePath(1, "index/daily.zeb")));
  EXPECT_EQ(ReadFile(Secret()), "root only\n");
}

// TMP names nobody's link in a sticky folder (as /tmp), to a folder only root
// may use, to the bases or to the reserve; or a name nobody swaps between
// such a link and a folder of its own while the runs start. TMP is passed
// by: the run folder is made in /tmp, never at the link's target. -t given
// such a link is refused.
TEST_F(OrvalleOtherUserTest, ATmpThatIsAnotherUsersLinkIsPassedBy) {
  const std::string sticky = Folder("sticky", {0, 0}, 01777);
  const std::string rootOnly = Folder("root-only", {0, 0}, 0700);
  const Tree victim = TreeOf(Victim());
  KeepStart();
  const std::string link = sticky + "link";
  for (const std::string& target : {rootOnly, Bases(), Reserve()}) {
    SCOPED_TRACE(target);
    BackToStart();
    ASSERT_TRUE(AsNobody([&] { return (::unlink(link.c_str()) == 0 || errno == ENOENT) && Link(target, link); }));
    tmp_ = link;
    EXPECT_EQ(RunAlone(1), 1) << Why();
    EXPECT_TRUE(fs::is_empty(rootOnly));
    for (const std::string& folder : {Bases(), Reserve()})
      for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_NE(entry.path().filename().string().rfind("orvalle", 0), 0u) << entry.path();
  }
  BackToStart();
  tmp_.clear();
  EXPECT_EQ(RunAlone(1, {"-t", link}), 75) << Why();
  EXPECT_TRUE(Said("The temporary folder " + link + " is a symbolic link")) << Why();

  const std::string swapped = sticky + "swapped";
  const AsUserMeanwhile swapper(
      kNobodyUser, [] { return true; },
      [&] {
        ::symlink(rootOnly.c_str(), swapped.c_str());
        ::unlink(swapped.c_str());
        ::mkdir(swapped.c_str(), 0777);
        ::rmdir(swapped.c_str());
      });
  ASSERT_TRUE(swapper.ok());
  tmp_ = swapped;
  for (int run = 0; run < 5; ++run) {
    BackToStart();
    EXPECT_EQ(RunAlone(1), 1) << Why();
  }
  EXPECT_TRUE(fs::is_empty(rootOnly));
  ExpectOthersUntouched(victim);
}

// Another user has used up /tmp's inodes (a small tmpfs in the run's own
// mount namespace): with -t naming a good folder, the run never makes a
// folder in /tmp; without it, it says it cannot.
TEST_F(OrvalleOtherUserTest, AFullTmpIsNoMatterWithAGoodTempFolder) {
  if (root_.rfind("/tmp/", 0) != 0) GTEST_SKIP() << "the test folder is not below /tmp";
  const std::string good = Folder("good", {0, 0}, 0700);
  beforeRun_ = [this] {
    // What the run uses below /tmp stays where it is: the test's folder and
    // the build's diff program (a build folder may lie below /tmp too),
    // each kept open in the new namespace and bound again into the small
    // /tmp.
    std::vector<std::string> keep;
    for (const std::string& folder :
         {root_.substr(0, root_.size() - 1), fs::path(ORVALLE_DIFF).parent_path().string()}) {
      if (folder.rfind("/tmp/", 0) == 0) keep.push_back(folder);
    }
    std::vector<int> kept;
    bool mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    for (const std::string& folder : keep) {
      kept.push_back(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      mounted = mounted && kept.back() >= 0;
    }
    mounted = mounted && ::mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m,nr_inodes=64,mode=1777") == 0;
    for (size_t i = 0; i < keep.size() && mounted; ++i) {
      std::error_code error;
      fs::create_directories(keep[i], error);
      mounted = !error && ::mount(("/proc/self/fd/" + std::to_string(kept[i])).c_str(), keep[i].c_str(), nullptr,
                                  MS_BIND, nullptr) == 0;
    }
    // The other user takes every inode left.
    const bool filled = mounted && AsNobody([] {
                          for (int n = 0;; ++n) {
                            const int fd =
                                ::open(("/tmp/fill" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                            if (fd < 0) return errno == ENOSPC;
                            ::close(fd);
                          }
                        });
    if (!filled) ::_exit(96);
  };
  tmp_ = "/tmp";
  KeepStart();
  EXPECT_EQ(RunAlone(1, {"-t", good}), 1) << Why();
  BackToStart();
  EXPECT_EQ(RunAlone(1), 75) << Why();
  EXPECT_TRUE(Said("Can't create temp path /tmp/orvalle")) << Why();
}

// A hostile site: a path no request can carry (refused at once, nothing
// sent), redirects that are not followed and data dripped slower than the
// low rate (that site is given up at once: the server sees the description
// asked for once), and a site of the sites list that never answers (given
// up after the network time-out, asked once). The run's deadline is far
// off, so it is not what ends these runs; an unreachable site, retried
// after a minute, is ended by it.
TEST_F(OrvalleOtherUserTest, AHostileSiteCostsTheRunSecondsNotMinutes) {
  const struct {
    const char* mode;
    std::string path;
    std::string line;
  } cases[] = {
      {"plain", "/" + std::string(2000, 'p') + "/", "is too long for the network module; refused"},
      {"redirect", "/", "with a redirect that is not followed"},
      {"longredirect", "/", "with a header of more than 1024 bytes"},
      {"trickle", "/", "less than 1000 bytes per second, and is cut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScriptServer site(folder_, "http_script.py", c.mode, SitePath(1, "index/master.xml"));
    ASSERT_TRUE(site.up());
    extraOptions_ = "UpdateServerUrl=" + site.url("http", c.path) +
                    "\nTransferLowRate=1000\nTransferLowRateTime=2\nRunDeadline=100\n";
    EXPECT_EQ(RunAlone(1), 10) << Why();
    EXPECT_TRUE(Said(c.line)) << Why();
    EXPECT_FALSE(Said("did not end within its deadline of")) << Why();
    EXPECT_LE(Occurrences(site.Recorded(), "master.xml"), 2u) << site.Recorded();
  }
  {
    ScriptServer silent(folder_, "http_script.py", "stall", SitePath(1, "index/master.xml"));
    ASSERT_TRUE(silent.up());
    WriteOfflineSitesList(Bases(), silent.port());
    extraOptions_ = "ConnectTimeout=1\nRunDeadline=100\n";
    EXPECT_EQ(RunAlone(0), 10);
    EXPECT_TRUE(Said("/.closed from " + silent.url("http", "/") +
                     " got no answer within the network time-out, giving up on that site"))
        << Why();
    EXPECT_EQ(Occurrences(silent.Recorded(), ".closed"), 1u) << silent.Recorded();
    WriteOfflineSitesList(Bases(), offline_.port());
  }
  const ReservedPort closed;
  extraOptions_ = "UpdateServerUrl=http://127.0.0.1:" + std::to_string(closed.port()) + "/\nRunDeadline=3\n";
  EXPECT_EQ(RunAlone(1), 10) << Why();
  EXPECT_TRUE(Said("The run did not end within its deadline of 3 seconds (RunDeadline): it stops")) << Why();
  EXPECT_TRUE(BaseFiles().empty());
}

}  // namespace
