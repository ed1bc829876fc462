// What a stage's scan does with files it cannot take: it goes on past them,
// a damaged envelope goes to the corrupt folder with its data file, an
// unreadable one is said once and set aside when it stays so; and held
// envelopes, which count only once their owner commits them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/tests/queue_test_support.h"

namespace {

class QueueScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(queue_.Open(scratch_.path()));
    TakeLogLines();
  }

  std::string Env() const { return scratch_.path() + "/env"; }
  std::string Msgd() const { return scratch_.path() + "/msgd"; }
  std::string Corrupt() const { return scratch_.path() + "/corrupt"; }

  // A new envelope whose data file holds "body of" and its id.
  std::unique_ptr<CEnvelope> Made() {
    auto e = queue_.CreateEnvelope();
    QueueDataWriter data = queue_.NewDataWriter();
    const std::string body = "body of " + e->GetId();
    EXPECT_EQ(write(data.file().fd(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
    data.CommitTo(*e);
    e->SetSender("s@x");
    e->AddRecipient("r@y", {}, "");
    return e;
  }
  std::unique_ptr<CEnvelope> Stored(char state) {
    auto e = Made();
    EXPECT_TRUE(MoveByStep(queue_, *e, state));
    return e;
  }
  std::vector<std::string> Scanned(char state, size_t maximum = 0,
                                   const std::function<bool(const CEnvelope&)>& take = {}) {
    std::vector<CEnvelope> list;
    EXPECT_TRUE(queue_.Scan(state, maximum, list, {}, take));
    std::vector<std::string> ids;
    for (const auto& e : list) ids.push_back(e.GetId());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  TempFolder scratch_;
  CQueue queue_;
};

// Sets a file's modification time `seconds` from now.
void Touch(const std::string& path, int seconds) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec += seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string WithoutLines(const std::string& text, char tag) {
  std::string kept;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (text[start] != tag) kept += text.substr(start, end - start + 1);
  }
  return kept;
}

// However an envelope file was damaged, the queue keeps the message: the
// file goes to the corrupt folder with one log line, and its data file goes
// beside it (at once when the damaged text still names it, at the next start
// otherwise, since nothing else names it). The data of sound envelopes and
// data files nothing names that were written later are not touched.
TEST_F(QueueScanTest, DamagedEnvelopeGoesToCorruptWithItsData) {
  const struct {
    const char* name;
    char state;
    std::function<std::string(const std::string& text)> damage;
    bool names_data;
  } kCases[] = {
      {"random bytes", esToCheck, [](const std::string&) { return std::string("\x9f\x03zq\xff\n\x01R<", 9); }, false},
      {"empty", esReadyToSplit, [](const std::string&) { return std::string(); }, false},
      {"cut after its id line", esReadyToSplit,
       [](const std::string& text) { return text.substr(0, text.find('\n', text.find("\nI") + 1) + 1); }, false},
      {"data file line removed", esToSend, [](const std::string& text) { return WithoutLines(text, 'F'); }, false},
      {"recipient lines removed", esToSend, [](const std::string& text) { return WithoutLines(text, 'R'); }, true},
      {"last line cut", esToCheck, [](const std::string& text) { return text.substr(0, text.size() - 3); }, true},
      {"state line of a new envelope", esChecking, [](const std::string& text) { return "N0" + text.substr(2); }, true},
      {"id line of another envelope", esToCheck,
       [](const std::string& text) {
         std::string other = text;
         other[other.find("\nI") + 2] ^= 1;
         return other;
       },
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempFolder scratch;
    {
      CQueue queue;
      ASSERT_TRUE(queue.Open(scratch.path()));
      auto make = [&](char state) {
        auto e = queue.CreateEnvelope();
        QueueDataWriter data = queue.NewDataWriter();
        const std::string body = "body of " + e->GetId();
        EXPECT_EQ(write(data.file().fd(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
        data.CommitTo(*e);
        e->AddRecipient("r@y", {}, "");
        EXPECT_TRUE(MoveByStep(queue, *e, state));
        return e;
      };
      auto bystander = make(c.state);
      auto subject = make(c.state);
      const std::string name = std::string(1, c.state) + subject->GetId();
      const std::string path = scratch.path() + "/env/" + name;
      WriteWhole(path, c.damage(ReadWhole(path)));
      // A reception cut short later: its data file is no accepted message.
      QueueDataWriter later = queue.NewDataWriter();
      later.Commit();
      Touch(later.path(), 60);
      TakeLogLines();

      std::vector<CEnvelope> list;
      ASSERT_TRUE(queue.Scan(c.state, 0, list));
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].GetId(), bystander->GetId());
      const std::string corrupt = scratch.path() + "/corrupt";
      std::vector<std::string> expected{name};
      if (c.names_data) expected.push_back(subject->GetDataFile());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(FolderNames(corrupt), expected);
      const auto lines = TakeLogLines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("Queue: " + path + " cannot be read; moved to " + corrupt + "/" + name, 0), 0u)
          << lines[0];
    }
    CQueue restarted;
    ASSERT_TRUE(restarted.Open(scratch.path()));
    restarted.Recover();
    EXPECT_EQ(FolderNames(scratch.path() + "/env").size(), 1u);
    EXPECT_EQ(FolderNames(scratch.path() + "/msgd"), DataFilesNamedIn(scratch.path() + "/env"));
    auto in_corrupt = FolderNames(scratch.path() + "/corrupt");
    ASSERT_EQ(in_corrupt.size(), 2u);
    // The envelope's name is a state and an id, its data file's an id.
    if (in_corrupt[0].size() > in_corrupt[1].size()) std::swap(in_corrupt[0], in_corrupt[1]);
    EXPECT_EQ(ReadWhole(scratch.path() + "/corrupt/" + in_corrupt[0]), "body of " + in_corrupt[1].substr(1));
    EXPECT_EQ(TakeLogLines().size(), c.names_data ? 0u : 1u);
  }
}

// An owed-report line the queue cannot read (a broken escape, cut short, an
// unknown kind) is said in the log, and its envelope goes as any damaged
// one: the sender is told of what the rest still names (its recipient and
// the report it can read) and the file is set aside with its data.
TEST_F(QueueScanTest, ADamagedOwedReportLineSetsItsEnvelopeAsideAndIsSaid) {
  std::vector<CEnvelope> reported;
  queue_.SetSetAsideReporter([&](const CEnvelope& envelope, const std::string& why) {
    EXPECT_EQ(why, "its envelope file is damaged");
    reported.push_back(envelope);
    return true;
  });
  const dsn_recipient_t sound{"owed@y", "", kDsnFailed, "5.1.1", "550 User unknown", "mx.y"};
  const struct {
    const char* line;
    const char* why;
  } kCases[] = {
      {"E0 lost@y %4G   mx.y", "broken escape"},
      {"E0 lost@y", "cut short"},
      {"E5 lost@y 5.1.1  550 mx.y", "unknown kind"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    reported.clear();
    auto e = Made();
    e->OwedReports().push_back(sound);
    ASSERT_TRUE(MoveByStep(queue_, *e, esToSend));
    const std::string name = std::string(1, esToSend) + e->GetId();
    const std::string path = Env() + "/" + name;
    WriteWhole(path, ReadWhole(path) + c.line + "\n");
    TakeLogLines();

    EXPECT_EQ(Scanned(esToSend), std::vector<std::string>{});
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].GetRecipients().size(), 1u);
    EXPECT_EQ(reported[0].OwedReports(), std::vector<dsn_recipient_t>{sound});
    std::vector<std::string> moved{name, e->GetDataFile()};
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(FolderNames(Corrupt()), moved);
    const auto lines = TakeLogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "Queue: " + path + " holds an owed-report line that cannot be read (" + c.why + "): \"" + c.line + "\".");
    EXPECT_EQ(lines[1].rfind("Queue: " + path + " cannot be read; moved to ", 0), 0u) << lines[1];
    for (const std::string& file : moved) ASSERT_EQ(unlink((Corrupt() + "/" + file).c_str()), 0);
  }
}

// The start-up pass over data files no envelope names stops at an envelope
// file it cannot read, which may be all that names a data file: nothing is
// moved or removed, and the pass is made again at a later pass of the
// managers. Once the file went to the corrupt folder (the scans set it
// aside), a data file written no later than it may be its data and goes to
// the corrupt folder; one written later is no accepted message and goes.
TEST_F(QueueScanTest, StartUpPassStopsAtAnEnvelopeItCannotRead) {
  FakeClock clock;
  SetCurrentClock(&clock);
  struct Restore {
    ~Restore() { SetCurrentClock(nullptr); }
  } restore;
  auto sound = Stored(esToSend);
  const std::string name = std::string(1, esToCheck) + "CCCCCCCC00009";
  const std::string unreadable = Env() + "/" + name;
  ASSERT_EQ(mkdir(unreadable.c_str(), 0700), 0);
  const auto orphan = [&](int seconds) {
    QueueDataWriter data = queue_.NewDataWriter();
    data.Commit();
    Touch(data.path(), seconds);
    return data.name();
  };
  const std::string earlier = orphan(-60), later = orphan(60);
  const std::vector<std::string> all = FolderNames(Msgd());
  TakeLogLines();
  CQueue restarted;
  ASSERT_TRUE(restarted.Open(scratch_.path()));
  restarted.Recover();
  EXPECT_EQ(FolderNames(Msgd()), all);
  EXPECT_EQ(access(Corrupt().c_str(), F_OK), -1);
  EXPECT_EQ(TakeLogLines(), std::vector<std::string>{"Queue: " + unreadable +
                                                     " cannot be read now (Is a directory); no data file is taken "
                                                     "for an orphan until it can be."});
  // Still there at the next pass: nothing moves, and nothing more is said.
  clock.AdvanceMs(kRecoveryRetryMs);
  restarted.Tidy();
  EXPECT_EQ(FolderNames(Msgd()), all);
  EXPECT_EQ(TakeLogLines(), std::vector<std::string>{});

  ASSERT_EQ(mkdir(Corrupt().c_str(), 0700), 0);
  ASSERT_EQ(rename(unreadable.c_str(), (Corrupt() + "/" + name).c_str()), 0);
  clock.AdvanceMs(kRecoveryRetryMs);
  restarted.Tidy();
  EXPECT_EQ(FolderNames(Msgd()), std::vector<std::string>{sound->GetDataFile()});
  EXPECT_EQ(FolderNames(Corrupt()), (std::vector<std::string>{name, earlier}));
  EXPECT_EQ(TakeLogLines(), std::vector<std::string>{"Queue: data file " + Msgd() + "/" + earlier +
                                                     " is named by no envelope that can be read; moved to " +
                                                     Corrupt() + "/" + earlier + "."});
  EXPECT_NE(later, earlier);
}

// A file that cannot be read may be a passing fault: it is said once and
// passed by, and set aside only when it stays so for kUnreadablePasses
// passes and kUnreadableMs: passes come fast under load, and time alone
// may pass while the daemon scans nothing. Work and pending names are no
// scan's business.
TEST_F(QueueScanTest, UnreadableFileIsSaidOnceAndSetAsideWhenItStaysSo) {
  FakeClock clock;
  SetCurrentClock(&clock);
  struct Restore {
    ~Restore() { SetCurrentClock(nullptr); }
  } restore;
  auto sound = Stored(esToCheck);
  const std::string early = std::string(1, esToCheck) + "CCCCCCCC00006";
  const std::string late = std::string(1, esToCheck) + "CCCCCCCC00007";
  ASSERT_EQ(mkdir((Env() + "/" + early).c_str(), 0700), 0);
  WriteWhole(Env() + "/~1CCCCCCCC00004", "work\n");
  WriteWhole(Env() + "/+1CCCCCCCC00005", "pending\n");
  for (int pass = 1; pass <= 2 * kUnreadablePasses; ++pass) {
    EXPECT_EQ(Scanned(esToCheck), std::vector<std::string>{sound->GetId()});
  }
  EXPECT_EQ(TakeLogLines(),
            std::vector<std::string>{"Queue: " + Env() + "/" + early + " cannot be read: Is a directory."});
  ASSERT_EQ(mkdir((Env() + "/" + late).c_str(), 0700), 0);
  clock.AdvanceMs(kUnreadableMs - 1);
  EXPECT_EQ(Scanned(esToCheck), std::vector<std::string>{sound->GetId()});
  EXPECT_EQ(TakeLogLines(),
            std::vector<std::string>{"Queue: " + Env() + "/" + late + " cannot be read: Is a directory."});
  std::vector<std::string> names{"+1CCCCCCCC00005", std::string(1, esToCheck) + sound->GetId(), early, late,
                                 "~1CCCCCCCC00004"};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(FolderNames(Env()), names);

  // The first has stayed so long enough; the second only after its passes.
  clock.AdvanceMs(kUnreadableMs);
  const auto moved = [&](const std::string& name) {
    return "Queue: " + Env() + "/" + name + " cannot be read (Is a directory); moved to " + Corrupt() + "/" + name +
           " (its data file cannot be told while it cannot be read).";
  };
  EXPECT_EQ(Scanned(esToCheck), std::vector<std::string>{sound->GetId()});
  EXPECT_EQ(FolderNames(Corrupt()), std::vector<std::string>{early});
  EXPECT_EQ(TakeLogLines(), std::vector<std::string>{moved(early)});
  for (int pass = 3; pass < kUnreadablePasses; ++pass) Scanned(esToCheck);
  EXPECT_EQ(FolderNames(Corrupt()), std::vector<std::string>{early});
  EXPECT_EQ(Scanned(esToCheck), std::vector<std::string>{sound->GetId()});
  EXPECT_EQ(FolderNames(Corrupt()), (std::vector<std::string>{early, late}));
  EXPECT_EQ(TakeLogLines(), std::vector<std::string>{moved(late)});
}

// A FIFO under an envelope name is never opened to wait for a writer: it is
// passed by as unreadable, and the envelopes beside it are taken.
TEST_F(QueueScanTest, AFifoUnderAnEnvelopeNameIsPassedByWithoutWaiting) {
  auto sound = Stored(esToCheck);
  const std::string name = std::string(1, esToCheck) + "CCCCCCCC00007";
  ASSERT_EQ(mkfifo((Env() + "/" + name).c_str(), 0600), 0);
  EXPECT_EQ(Scanned(esToCheck), std::vector<std::string>{sound->GetId()});
  EXPECT_EQ(TakeLogLines(),
            std::vector<std::string>{"Queue: " + Env() + "/" + name + " cannot be read: it is not a regular file."});
}

// Out of descriptors, no envelope can be read: every one is passed by, none
// is set aside or said to be unreadable.
TEST_F(QueueScanTest, PassingShortageSetsNothingAside) {
  auto sound = Stored(esToCheck);
  const pid_t pid = fork();
  if (pid == 0) {
    // The listing may take one more descriptor, the envelope file none.
    const int lowest = dup(0);
    close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest + 1), static_cast<rlim_t>(lowest + 1)};
    setrlimit(RLIMIT_NOFILE, &limit);
    size_t found = 0;
    for (int pass = 0; pass < 2 * kUnreadablePasses; ++pass) {
      std::vector<CEnvelope> list;
      queue_.Scan(esToCheck, 0, list);
      found += list.size();
    }
    _exit(found == 0 && TakeLogLines().empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(FolderNames(Env()), std::vector<std::string>{std::string(1, esToCheck) + sound->GetId()});
  EXPECT_EQ(access(Corrupt().c_str(), F_OK), -1);
}

// Only envelopes taken count against a pass's maximum: files it cannot
// read and envelopes the stage cannot take now never use up its room, in
// whatever order the folder lists them.
TEST_F(QueueScanTest, PassGoesOnPastWhatItCannotTake) {
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(mkdir((Env() + "/1CCCCCCCC0000" + std::to_string(i)).c_str(), 0700), 0);
    auto waiting = Made();
    waiting->SetRetryInfo(1, 1, 1, "waiting");
    ASSERT_TRUE(MoveByStep(queue_, *waiting, esToCheck));
  }
  const auto take = [](const CEnvelope& e) {
    time_t first, last, next;
    std::string diagnostic;
    e.GetRetryInfo(first, last, next, diagnostic);
    return diagnostic.empty();
  };
  std::vector<std::string> ready{Stored(esToCheck)->GetId(), Stored(esToCheck)->GetId()};
  std::sort(ready.begin(), ready.end());
  EXPECT_EQ(Scanned(esToCheck, 2, take), ready);
  EXPECT_EQ(Scanned(esToCheck, 1, take).size(), 1u);
  EXPECT_EQ(Scanned(esToCheck, 0).size(), 8u);
}

// A held envelope is in no state until its owner's change commits it; one
// that is dropped goes with its data file.
TEST_F(QueueScanTest, HeldEnvelopeCountsOnlyOnceCommitted) {
  auto owner = Stored(esChecking);
  auto kept = Made();
  auto dropped = Made();
  ASSERT_TRUE(queue_.StoreHeld(*kept, esReadyToSplit, owner->GetId()));
  ASSERT_TRUE(queue_.StoreHeld(*dropped, esReadyToSplit, owner->GetId()));
  EXPECT_FALSE(queue_.StoreHeld(*kept, esReadyToSplit, owner->GetId())) << "stored already";
  EXPECT_TRUE(Scanned(esReadyToSplit).empty());
  EXPECT_EQ(FolderNames(Env()).size(), 3u);

  ASSERT_TRUE(queue_.CommitHeld(*kept, owner->GetId()));
  queue_.DropHeld(*dropped, owner->GetId());
  EXPECT_EQ(Scanned(esReadyToSplit), std::vector<std::string>{kept->GetId()});
  EXPECT_EQ(FolderNames(Env()), (std::vector<std::string>{std::string(1, esChecking) + owner->GetId(),
                                                          std::string(1, esReadyToSplit) + kept->GetId()}));
  queue_.Tidy();
  CQueue restarted;
  ASSERT_TRUE(restarted.Open(scratch_.path()));
  restarted.Recover();
  EXPECT_EQ(FolderNames(Msgd()), DataFilesNamedIn(Env()));
}

// After a crash, held envelopes enter the queue when their owner bears the
// mark of their analysis, or when it is gone (it will not be analysed again
// to make them anew), or cannot be read for a while; they go, with their
// data, when the owner can be read and bears no mark.
TEST_F(QueueScanTest, RecoveryCommitsHeldEnvelopesOfAMarkedOwnerOnly) {
  const struct {
    const char* name;
    std::function<void(CQueue& queue, CEnvelope& owner, const std::string& env)> owner_state;
    bool committed;
    bool owner_unknown = false;
  } kCases[] = {
      {"owner without the mark", [](CQueue&, CEnvelope&, const std::string&) {}, false},
      {"owner with the mark",
       [](CQueue& queue, CEnvelope& owner, const std::string&) {
         owner.SetNotificationsQueued(true);
         ASSERT_TRUE(queue.RewriteEnvelope(owner));
       },
       true},
      {"owner gone on with the mark",
       [](CQueue& queue, CEnvelope& owner, const std::string&) {
         owner.SetNotificationsQueued(true);
         ASSERT_TRUE(MoveByStep(queue, owner, esReadyToSplit));
       },
       true},
      {"owner finished",
       [](CQueue& queue, CEnvelope& owner, const std::string&) { ASSERT_TRUE(MoveByStep(queue, owner, esFinished)); },
       true},
      {"owner cannot be read",
       [](CQueue&, CEnvelope& owner, const std::string& env) {
         const std::string path = env + "/" + std::string(1, esChecking) + owner.GetId();
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
       },
       true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempFolder scratch;
    const std::string env = scratch.path() + "/env";
    std::string held_id, held_data;
    {
      CQueue queue;
      ASSERT_TRUE(queue.Open(scratch.path()));
      auto owner = queue.CreateEnvelope();
      auto notice = queue.CreateEnvelope();
      for (CEnvelope* e : {owner.get(), notice.get()}) {
        queue.NewDataWriter().CommitTo(*e);
        e->AddRecipient("r@y", {}, "");
      }
      ASSERT_TRUE(MoveByStep(queue, *owner, esChecking));
      ASSERT_TRUE(queue.StoreHeld(*notice, esReadyToSplit, owner->GetId()));
      held_id = notice->GetId();
      held_data = notice->GetDataFile();
      c.owner_state(queue, *owner, env);
    }
    FakeClock clock(1'700'000'000);
    SetCurrentClock(&clock);
    CQueue restarted;
    ASSERT_TRUE(restarted.Open(scratch.path()));
    restarted.Recover();
    if (c.owner_unknown) {
      // Not known yet: the held file waits, and so does its owner; one that
      // stays out of reach a while counts as an owner that cannot be read.
      const auto names = FolderNames(env);
      EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == kHeldPrefix; }), 1);
      for (int pass = 0; pass < kUnreadablePasses; ++pass) {
        clock.AdvanceMs(std::max(kRecoveryRetryMs, kUnreadableMs / (kUnreadablePasses - 1)));
        restarted.Tidy();
      }
    }
    SetCurrentClock(nullptr);
    const auto names = FolderNames(env);
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string(1, esReadyToSplit) + held_id), c.committed ? 1 : 0);
    for (const auto& name : names) EXPECT_NE(name[0], kHeldPrefix) << name;
    EXPECT_EQ(access((scratch.path() + "/msgd/" + held_data).c_str(), F_OK) == 0, c.committed);
  }
}

}  // namespace
