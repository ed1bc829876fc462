// Kills a process at every file-system step of each kind of state change and
// checks that recovery leaves every envelope exactly once, in the state
// written last, with its data file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "gateway/core/event.h"
#include "gateway/queue/durable_file.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/tests/queue_test_support.h"

namespace {
int g_stop_at = 0;
int g_steps = 0;
int g_report_fd = -1;

void StopAtStep(const char* step) {
  ++g_steps;
  const std::string line = std::string(step) + "\n";
  if (write(g_report_fd, line.data(), line.size()) < 0) _exit(3);
  if (g_steps == g_stop_at) kill(getpid(), SIGKILL);
}

char Recovered(char state) {
  switch (state) {
    case '2':
      return '1';
    case '4':
      return '3';
    case '6':
      return '5';
    default:
      return state;
  }
}

struct Kind {
  const char* name;
  char from;            // '0': never stored
  char to;              // 'R': the child runs Recover
  char pending;         // with 'R': a committed change to this state was interrupted
  bool spares = false;  // the queue keeps spare files, and has some
};

const Kind kKinds[] = {
    {"store 0->1", '0', '1', 0},
    {"store 0->3", '0', '3', 0},
    {"store 0->5", '0', '5', 0},
    {"abandon 0->9", '0', '9', 0},
    {"1->2", '1', '2', 0},
    {"1->3", '1', '3', 0},
    {"2->3", '2', '3', 0},
    {"2->9", '2', '9', 0},
    {"3->4", '3', '4', 0},
    {"4->5", '4', '5', 0},
    {"4->9", '4', '9', 0},
    {"5->6", '5', '6', 0},
    {"6->5", '6', '5', 0},
    {"6->9", '6', '9', 0},
    {"recover 2", '2', 'R', 0},
    {"recover pending 4->5", '4', 'R', '5'},
    {"store 0->1, spares", '0', '1', 0, true},
    {"1->3, spares", '1', '3', 0, true},
    {"6->9, spares", '6', '9', 0, true},
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

struct Outcome {
  bool killed = false;
  std::set<std::string> steps;
  int step_count = 0;
};

// Runs `change` in a child that is killed after step `stop_at`.
Outcome RunKilledAt(int stop_at, const std::function<void()>& change) {
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    g_report_fd = pipe_fds[1];
    g_stop_at = stop_at;
    SetQueueStepHook(StopAtStep);
    change();
    _exit(0);
  }
  close(pipe_fds[1]);
  Outcome outcome;
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!outcome.killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    outcome.steps.insert(text.substr(start, end - start));
    ++outcome.step_count;
  }
  return outcome;
}

class QueueCrashTest : public ::testing::TestWithParam<Kind> {
 protected:
  std::string Env() const { return scratch_->path() + "/env"; }
  std::string Msgd() const { return scratch_->path() + "/msgd"; }

  std::unique_ptr<CEnvelope> MakeEnvelope(CQueue& queue, char state) {
    auto e = queue.CreateEnvelope();
    std::string path, name;
    const int fd = queue.CreateDataFile(path, name);
    EXPECT_GE(fd, 0);
    const std::string body = "body of " + e->GetId();
    EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    e->SetDataFile(name);
    e->SetSender("s@x");
    e->AddRecipient("r@y", {kNotifyFailure}, "rfc822;R@Y");
    if (state != '0') {
      EXPECT_TRUE(MoveByStep(queue, *e, state));
    }
    return e;
  }

  // Runs the change in a child that is killed after step `stop_at`.
  Outcome RunChild(CQueue& queue, CEnvelope& subject, const Kind& kind, int stop_at) {
    return RunKilledAt(stop_at, [&] {
      if (kind.to == 'R')
        queue.Recover();
      else
        MoveByStep(queue, subject, kind.to);
    });
  }

  // The state the subject must have after recovery (0: no envelope).
  static char Expected(const Kind& kind, const Outcome& outcome) {
    if (kind.to == 'R') return Recovered(kind.pending ? kind.pending : kind.from);
    bool committed;
    if (kind.to == '9')
      committed = kind.from == '0' || outcome.steps.count("envelope-removed");
    else
      committed = outcome.steps.count("committed") > 0;
    const char state = committed ? kind.to : kind.from;
    return (state == '0' || state == '9') ? 0 : Recovered(state);
  }

  // Every envelope file of a working state, by id; nothing else in "env".
  std::map<std::string, std::vector<char>> EnvelopesById() {
    std::map<std::string, std::vector<char>> by_id;
    for (const auto& name : FolderNames(Env())) {
      EXPECT_EQ(name.size(), 14u) << name;
      EXPECT_TRUE(name[0] >= '1' && name[0] <= '6') << name;
      by_id[name.substr(1)].push_back(name[0]);
      CEnvelope e;
      EXPECT_TRUE(e.ReadFile(Env() + "/" + name)) << name;
      EXPECT_EQ(e.GetState(), name[0]) << name;
      EXPECT_EQ(ReadWhole(Msgd() + "/" + e.GetDataFile()), "body of " + e.GetId()) << name;
      EXPECT_EQ(e.GetRecipients().size(), 1u);
    }
    return by_id;
  }

  std::unique_ptr<TempFolder> scratch_;
};

TEST_P(QueueCrashTest, EveryEnvelopeSurvivesExactlyOnce) {
  const Kind& kind = GetParam();
  int max_steps = 0;
  for (int stop_at = 1;; ++stop_at) {
    ASSERT_LT(stop_at, 64) << "the change never finished";
    scratch_ = std::make_unique<TempFolder>();
    CQueue queue;
    ASSERT_TRUE(queue.Open(scratch_->path()));
    auto bystander = MakeEnvelope(queue, '5');
    if (kind.spares) {
      // The files of a finished envelope become spares: its envelope file
      // at once, its data file at the next flush (the subject's store).
      queue.KeepSpareFiles(4);
      auto finished = MakeEnvelope(queue, '5');
      ASSERT_TRUE(MoveByStep(queue, *finished, esFinished));
    }
    auto subject = MakeEnvelope(queue, kind.from);
    const std::string id = subject->GetId();
    if (kind.pending) {
      CEnvelope changed(*subject);
      changed.SetId(id, kind.pending);
      ASSERT_TRUE(changed.WriteFile(Env() + "/" + kPendingPrefix + kind.pending + id));
    }
    const Outcome outcome = RunChild(queue, *subject, kind, stop_at);
    max_steps = std::max(max_steps, outcome.step_count);

    CQueue restarted;
    ASSERT_TRUE(restarted.Open(scratch_->path()));
    restarted.Recover();
    auto by_id = EnvelopesById();
    const char expected = Expected(kind, outcome);
    const std::string where = std::string(kind.name) + ", killed after step " + std::to_string(stop_at);
    EXPECT_EQ(by_id[bystander->GetId()], std::vector<char>{'5'}) << where;
    if (expected) {
      EXPECT_EQ(by_id[id], std::vector<char>{expected}) << where;
    } else {
      EXPECT_TRUE(by_id[id].empty()) << where;
    }
    // No data file outlives the envelope that named it.
    EXPECT_EQ(FolderNames(Msgd()), DataFilesNamedIn(Env())) << where;
    if (!outcome.killed) break;
  }
  EXPECT_GT(max_steps, 0) << kind.name;
}

INSTANTIATE_TEST_SUITE_P(AllChanges, QueueCrashTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });
// A new envelope whose data file holds "body" (no data file when it could
// not be made).
std::unique_ptr<CEnvelope> EnvelopeWithBody(CQueue& queue) {
  auto e = queue.CreateEnvelope();
  std::string path, name;
  const int fd = queue.CreateDataFile(path, name);
  if (fd >= 0) {
    if (write(fd, "body", 4) == 4) e->SetDataFile(name);
    close(fd);
  }
  e->AddRecipient("r@y", {kNotifyFailure}, "rfc822;R@Y");
  return e;
}

}  // namespace

// A power cut may keep or lose the unflushed tail of a change in any mix
// (the file system need not keep the order of the old name's removal and
// the last rename). A claim leaves no tail of its own; a worker's change
// into a waiting state leaves one that skips a flush. Every mix must recover
// to one envelope, in the state and with the text written last (a claim in
// the waiting state it came from), with its data.
TEST(QueuePowerLossTest, UnflushedTailOfAChangeRecoversToTheLastText) {
  const struct {
    char from, to, expected;
  } kChanges[] = {{'1', '2', '1'}, {'3', '4', '3'}, {'5', '6', '5'}, {'2', '3', '3'},
                  {'2', '1', '1'}, {'4', '5', '5'}, {'4', '3', '3'}, {'6', '5', '5'}};
  for (const auto& change : kChanges) {
    for (int mix = 0; mix < 4; ++mix) {
      const bool old_kept = mix & 1;
      const bool renamed = mix & 2;
      TempFolder scratch;
      const std::string env = scratch.path() + "/env";
      CQueue queue;
      ASSERT_TRUE(queue.Open(scratch.path()));
      auto e = EnvelopeWithBody(queue);
      ASSERT_FALSE(e->GetDataFile().empty());
      e->SetRetryInfo(1, 1, 1, "old");
      ASSERT_TRUE(MoveByStep(queue, *e, change.from));
      const std::string id = e->GetId();
      const std::string old_text = ReadWhole(env + "/" + change.from + id);
      const bool claim = change.expected == change.from;
      if (!claim) e->SetRetryInfo(1, 2, 3, "new");
      ASSERT_TRUE(MoveByStep(queue, *e, change.to));
      const std::string new_text = ReadWhole(env + "/" + change.to + id);
      // What the disk may hold after the cut, instead of the finished change.
      unlink((env + "/" + change.to + id).c_str());
      const std::string new_name = renamed ? std::string(1, change.to) + id : kPendingPrefix + (change.to + id);
      ASSERT_TRUE(WriteFileDurably(env + "/" + new_name, new_text));
      if (old_kept) {
        ASSERT_TRUE(WriteFileDurably(env + "/" + change.from + id, old_text));
      }

      CQueue restarted;
      ASSERT_TRUE(restarted.Open(scratch.path()));
      restarted.Recover();
      const std::string where = std::string(1, change.from) + "->" + change.to + " mix " + std::to_string(mix);
      ASSERT_EQ(FolderNames(env), std::vector<std::string>{change.expected + id}) << where;
      CEnvelope read;
      ASSERT_TRUE(read.ReadFile(env + "/" + change.expected + id)) << where;
      EXPECT_EQ(read.GetState(), change.expected) << where;
      time_t first, last, next;
      std::string diagnostic;
      read.GetRetryInfo(first, last, next, diagnostic);
      EXPECT_EQ(diagnostic, claim ? "old" : "new") << where;
      EXPECT_EQ(read.GetRecipientAddresses(), std::vector<std::string>{"r@y"}) << where;
      EXPECT_EQ(ReadWhole(scratch.path() + "/msgd/" + read.GetDataFile()), "body") << where;
    }
  }
}

// A first store whose folder flush failed after the rename is undone: its
// file goes again, no stage is woken, and a scan made while the flush ran
// passes it by, so no stage can claim a message whose sender is told 451.
// The owner's drop then takes the data file; nothing is left.
TEST(QueueFailedStoreTest, IsUndoneAndNeverClaimed) {
  for (const char state : {esToCheck, esReadyToSplit}) {
    TempFolder scratch;
    CQueue queue;
    ASSERT_TRUE(queue.Open(scratch.path()));
    CEvent woken;
    queue.Wakeups().Subscribe(state, &woken);
    auto e = EnvelopeWithBody(queue);
    ASSERT_FALSE(e->GetDataFile().empty());
    std::vector<CEnvelope> found;
    bool scanned = false;
    {
      FailedCommitSync fault(scratch.path() + "/env", [&] { scanned = queue.Scan(state, 10, found); });
      EXPECT_FALSE(MoveByStep(queue, *e, state));
    }
    EXPECT_TRUE(scanned);
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(woken.Wait(0));
    EXPECT_FALSE(e->IsStored());
    EXPECT_EQ(e->GetState(), esNew);
    EXPECT_EQ(FolderNames(scratch.path() + "/env"), std::vector<std::string>{});
    EXPECT_TRUE(MoveByStep(queue, *e, esFinished));
    EXPECT_EQ(FolderNames(scratch.path() + "/msgd"), std::vector<std::string>{});
    // The id is free again, and the next store of the envelope counts.
    auto again = EnvelopeWithBody(queue);
    ASSERT_TRUE(MoveByStep(queue, *again, state));
    ASSERT_TRUE(queue.Scan(state, 10, found));
    EXPECT_EQ(found.size(), 1u);
    queue.Wakeups().Unsubscribe(state, &woken);
  }
}

// The undo cannot remove the file either (here a folder took its name): no
// stage takes it during this run, and the log says so.
TEST(QueueFailedStoreTest, AStoreThatCannotBeUndoneStaysOutOfEveryStage) {
  TempFolder scratch;
  CQueue queue;
  ASSERT_TRUE(queue.Open(scratch.path()));
  auto e = EnvelopeWithBody(queue);
  const std::string env = scratch.path() + "/env";
  std::string name;
  TakeLogLines();
  {
    FailedCommitSync fault(env, [&] {
      name = FolderNames(env).at(0);
      ASSERT_EQ(rename((env + "/" + name).c_str(), (scratch.path() + "/away").c_str()), 0);
      ASSERT_EQ(mkdir((env + "/" + name).c_str(), 0700), 0);
      WriteWhole(env + "/" + name + "/keep", "x");
    });
    EXPECT_FALSE(MoveByStep(queue, *e, esToCheck));
  }
  EXPECT_EQ(TakeLogLines(), std::vector<std::string>{"Queue: " + env + "/" + name +
                                                     " could not be flushed, and cannot be removed (Is a directory): "
                                                     "no stage takes it before the next start."});
  std::vector<CEnvelope> found;
  ASSERT_TRUE(queue.Scan(esToCheck, 10, found));
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(TakeLogLines(), std::vector<std::string>{});
}

// A scan sets a damaged envelope aside, killed at every step: after the
// restart (and the passes that follow) the envelope file and its data file
// are both in the corrupt folder, whether the damaged text still names its
// data file or not, and nothing else moved.
TEST(QueueSetAsideCrashTest, DamagedEnvelopeKeepsItsDataAtEveryStep) {
  const struct {
    const char* name;
    bool names_data;
  } kKinds[] = {{"names its data file", true}, {"random bytes", false}};
  for (const auto& kind : kKinds) {
    int max_steps = 0;
    for (int stop_at = 1;; ++stop_at) {
      ASSERT_LT(stop_at, 32) << "the set-aside never finished";
      const std::string where = std::string(kind.name) + ", killed after step " + std::to_string(stop_at);
      TempFolder scratch;
      const std::string env = scratch.path() + "/env";
      std::string name;
      Outcome outcome;
      {
        CQueue queue;
        ASSERT_TRUE(queue.Open(scratch.path()));
        auto bystander = EnvelopeWithBody(queue);
        ASSERT_TRUE(MoveByStep(queue, *bystander, esReadyToSplit));
        auto subject = EnvelopeWithBody(queue);
        ASSERT_TRUE(MoveByStep(queue, *subject, esReadyToSplit));
        name = std::string(1, esReadyToSplit) + subject->GetId();
        WriteWhole(env + "/" + name, kind.names_data
                                         ? "N3\nI" + subject->GetId() + "\nF" + subject->GetDataFile() + "\n"
                                         : std::string("\x01\xfe garbage"));
        outcome = RunKilledAt(stop_at, [&] {
          std::vector<CEnvelope> list;
          queue.Scan(esReadyToSplit, 0, list);
        });
        max_steps = std::max(max_steps, outcome.step_count);
      }
      for (int start = 0; start < 2; ++start) {
        CQueue restarted;
        ASSERT_TRUE(restarted.Open(scratch.path()));
        restarted.Recover();
        std::vector<CEnvelope> list;
        ASSERT_TRUE(restarted.Scan(esReadyToSplit, 0, list));
        EXPECT_EQ(list.size(), 1u) << where;
      }
      EXPECT_EQ(FolderNames(env).size(), 1u) << where;
      EXPECT_EQ(FolderNames(scratch.path() + "/msgd"), DataFilesNamedIn(env)) << where;
      auto in_corrupt = FolderNames(scratch.path() + "/corrupt");
      ASSERT_EQ(in_corrupt.size(), 2u) << where;
      if (in_corrupt[0].size() > in_corrupt[1].size()) std::swap(in_corrupt[0], in_corrupt[1]);
      EXPECT_EQ(in_corrupt[1], name) << where;
      EXPECT_EQ(ReadWhole(scratch.path() + "/corrupt/" + in_corrupt[0]), "body") << where;
      if (!outcome.killed) break;
    }
    EXPECT_GT(max_steps, 0) << kind.name;
  }
}
