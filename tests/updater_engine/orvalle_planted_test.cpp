// Root's orvalle (OrvalleMain in a child) against what another user
// ("nobody", standing for the daemon's user) plants where it works: a
// temporary folder that user may write, swapped file by file while the run
// goes on; FIFOs and links in the bases and in the reserve,
// before and during a run. Nothing planted is ever run, read or waited on:
// each run ends, saying why, and leaves no lock behind.
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd_io.h"
#include "common/unique_fd.h"
#include "tests/updater_engine/installed_layout.h"
#include "updater/model/tests/model_test_util.h"

namespace {

namespace fs = std::filesystem;

// A process of nobody's that puts a script of its own in place of every
// file made in a folder, as soon as the folder reports it: the way another
// user takes over a script written there before it runs.
class Swapper {
 public:
  Swapper(const std::string& folder, const std::string& payload) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const bool dropped = ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                           ::setresuid(kNobody, kNobody, kNobody) == 0;
      ::_exit(dropped && Serve(folder, payload, ready[1]) ? 0 : 1);
    }
    ::close(ready[1]);
    char byte = 0;
    ready_ = ReadSome(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~Swapper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  bool ready() const { return ready_; }

 private:
  // Runs as nobody until killed (with the process that started it).
  static bool Serve(const std::string& folder, const std::string& payload, int ready) {
    const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
    if (!watch.ok() || ::inotify_add_watch(watch.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) return false;
    if (!WriteAll(ready, "r", 1)) return false;
    const std::string mine = ".swap";
    for (unsigned n = 0;; ++n) {
      alignas(inotify_event) char events[4096];
      const ssize_t got = ::read(watch.get(), events, sizeof events);
      if (got <= 0) return errno == EINTR;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len != 0 ? event->name : "";
        if (name.empty() || name.rfind(mine, 0) == 0) continue;
        const std::string own = folder + "/" + mine + std::to_string(n);
        WriteFile(own, payload);
        ::chmod(own.c_str(), 0755);
        ::rename(own.c_str(), (folder + "/" + name).c_str());
      }
    }
  }

  pid_t pid_ = -1;
  bool ready_ = false;
};

class OrvallePlantedTest : public InstalledLayoutTest {
 protected:
  std::string Posted() const { return root_ + "posted"; }
  std::string Payload() const { return root_ + "payload-ran"; }
  // The run's lock is gone with it: the next run is not refused as one
  // that finds another updater running.
  void ExpectNoLockLeft(int version, const std::vector<std::string>& args, int code) {
    EXPECT_EQ(RunAlone(version, args), code) << Why();
    EXPECT_FALSE(Said("Another updater is running"));
  }
};

// cron runs orvalle with nearly nothing in its environment; TMP may still
// name a folder another user may write: a 0777 folder of root's (not
// sticky), or that user's own (as a session's private TMP is, which su
// without "-" passes on). That user swaps every file made there for a
// script of its own. The post-update command runs, and only it.
TEST_F(OrvallePlantedTest, ThePostUpdateCommandRunsOnlyWhatWasWritten) {
  const std::string open = root_ + "open-tmp";
  const std::string users = root_ + "users-tmp";
  const std::string safe = root_ + "safe-tmp";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  fs::create_directories(users);
  ::chmod(users.c_str(), 0700);
  ASSERT_EQ(::chown(users.c_str(), kNobody, kNobody), 0);
  fs::create_directories(safe);
  ::chmod(safe.c_str(), 0700);
  extraOptions_ = "PostUpdateCmd=/usr/bin/touch " + Posted() + "\n";
  cron_ = true;
  KeepStart();
  const struct {
    const char* name;
    std::string tmp;
    std::vector<std::string> args;
  } cases[] = {
      {"TMP a folder of root's that anyone may write", open, {}},
      {"TMP the other user's own folder", users, {}},
      {"the same, with a safe -t given", open, {"-t", safe}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackToStart();
    fs::remove(Posted());
    const Swapper swapper(c.tmp, "#!/bin/sh\n/usr/bin/touch " + Payload() + "\n");
    ASSERT_TRUE(swapper.ready());
    tmp_ = c.tmp;
    EXPECT_EQ(RunAlone(1, c.args), 1) << Why();
    EXPECT_TRUE(fs::exists(Posted())) << Why();
    EXPECT_FALSE(fs::exists(Payload())) << "root ran the other user's script";
    EXPECT_TRUE(Said("Command /usr/bin/touch " + Posted() + " was executed with code 0")) << Why();
    fs::remove(Payload());
    if (HasFailure()) return;
  }
}

// The bases folder is the daemon user's (a layout the README allows), who
// puts a FIFO or a link among the bases, or in place of a file the run
// replaces, before or during a run; and the reserve's content in the last
// cases (root planting there stands for anything that may come to stand
// there). Each run ends at once with a line that names the file and what it
// is, changes nothing outside, and leaves no lock: the next run meets the
// same refusal, not a lock. (A mirror folder another user may change is
// refused at start: orvalle_other_user_test.cpp.)
TEST_F(OrvallePlantedTest, AFifoOrALinkEndsTheRunAtOnceSayingWhy) {
  const auto fifo = [](const std::string& path) {
    return AsNobody(
        [path] { return (::unlink(path.c_str()) == 0 || errno == ENOENT) && ::mkfifo(path.c_str(), 0644) == 0; });
  };
  const auto link = [this](const std::string& path) {
    return AsNobody(
        [this, path] { return (::unlink(path.c_str()) == 0 || errno == ENOENT) && Link(Victim() + "planted", path); });
  };
  const std::string kept = KeptBases();
  const struct Case {
    const char* name;
    int installed;  // updates run first: 0, 1 or 2, with installArgs
    std::vector<std::string> installArgs;
    std::function<bool()> plant;
    int version;  // of the run
    std::vector<std::string> args;
    const char* during;  // the step the plant happens at; before the run when null
    int code;
    std::string line;
  } cases[] = {
      {"a FIFO among bases that have no description",
       0,
       {},
       [&] { return fifo(Bases() + "old.zeb"); },
       1,
       {},
       nullptr,
       10,
       "The installed bases in '" + Bases() + "' are dated by their files, and '" + Bases() +
           "old.zeb' is a FIFO: the run stops and changes nothing"},
      {"a FIFO in place of a base file",
       1,
       {},
       [&] { return fifo(Bases() + "daily.zeb"); },
       2,
       {},
       nullptr,
       10,
       "'" + Bases() + "daily.zeb' is a FIFO, not a regular file: the run stops and changes nothing"},
      {"a link in place of a base file",
       1,
       {},
       [&] { return link(Bases() + "main.zeb"); },
       2,
       {},
       nullptr,
       10,
       "'" + Bases() + "main.zeb' is a symbolic link, not a regular file: the run stops and changes nothing"},
      {"FIFOs in place of the base files once the transaction began",
       1,
       {},
       [&] { return fifo(Bases() + "daily.zeb") && fifo(Bases() + "main.zeb"); },
       2,
       {},
       "journal-created",
       10,
       "is a FIFO, not a regular file: it is not copied"},
      {"a FIFO in place of a reserve copy",
       2,
       {},
       [&] { return ::unlink((kept + "daily.zeb").c_str()) == 0 && ::mkfifo((kept + "daily.zeb").c_str(), 0600) == 0; },
       0,
       {"-r"},
       nullptr,
       12,
       "The reserve copy '" + kept + "daily.zeb' is a FIFO, not a regular file"},
      {"a FIFO in place of the reserve copy of the description",
       2,
       {},
       [&] {
         return ::unlink((kept + "master.xml").c_str()) == 0 && ::mkfifo((kept + "master.xml").c_str(), 0600) == 0;
       },
       0,
       {"-r"},
       nullptr,
       10,
       "'" + kept + "master.xml' is a FIFO: it is not read"},
      {"a link in place of a reserve copy",
       2,
       {},
       [&] { return ::unlink((kept + "main.zeb").c_str()) == 0 && Link(Victim() + "planted", kept + "main.zeb"); },
       0,
       {"-r"},
       nullptr,
       12,
       "The reserve copy '" + kept + "main.zeb' is a symbolic link, not a regular file"},
  };
  GiveToNobody(Bases());
  KeepStart();
  const Tree victim = TreeOf(Victim());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackToStart();
    GiveToNobody(Bases());
    for (int version = 1; version <= c.installed; ++version) ASSERT_EQ(RunAlone(version, c.installArgs), 1) << Why();
    std::function<void(const char*)> onStep;
    if (c.during == nullptr) {
      ASSERT_TRUE(c.plant());
    } else {
      const std::function<bool()> plant = c.plant;
      onStep = ActAt(c.during, [plant] {
        if (!plant()) ::_exit(96);
      });
    }
    const Tree bases = FileTree(Bases());
    EXPECT_EQ(RunAlone(c.version, c.args, onStep), c.code) << Why();
    EXPECT_TRUE(Said(c.line)) << c.line << "\n" << Why();
    ExpectOthersUntouched(victim);
    if (c.during == nullptr) {
      EXPECT_TRUE(FileTree(Bases()) == bases) << "the bases changed";
    }
    ExpectNoLockLeft(c.version, c.args, c.code);
    if (HasFailure()) return;
  }
}

}  // namespace
