// The split worker and the daemon's outcome module on a real queue folder:
// one envelope per destination domain, all or nothing, and after a crash at
// any step each recipient in exactly one envelope.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "common/fd_io.h"
#include "common/testing/file_faults.h"
#include "common/testing/file_size_limit.h"
#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/daemon/message_outcomes.h"
#include "gateway/split/tests/split_fixture.h"

namespace {
class SplitTest : public SplitFixture {
 protected:
  // A split as the split worker makes it, its outcome applied by the
  // daemon's outcome module: true when it was split or passed on.
  bool Split(std::unique_ptr<CEnvelope> source) {
    CSplitTask task(Settings());
    return SettleSplit(queue_, backoff_, failures_, *source, task.Split(*source));
  }

  // The source of another queue held in esSpliting, split there.
  bool SplitIn(CQueue& queue, CEnvelope& source) {
    CSplitTask task(SplitSettings{&queue, &failures_, &unfinished_, {}});
    return SettleSplit(queue, backoff_, failures_, source, task.Split(source));
  }
};

TEST_F(SplitTest, OneEnvelopePerDomain) {
  struct Case {
    std::vector<std::string> recipients;
    std::multiset<std::vector<std::string>> expected;
  };
  const Case cases[] = {
      {{"a@A", "b@B", "c@A"}, {{"a@A", "c@A"}, {"b@B"}}}, {{"x@dom", "y@Dom"}, {{"x@dom"}, {"y@Dom"}}},
      {{"plain", "p@d"}, {{"plain"}, {"p@d"}}},           {{"u@d", "v@d"}, {{"u@d", "v@d"}}},
      {{"a@b@c", "d@b@c"}, {{"a@b@c", "d@b@c"}}},
  };
  for (const Case& c : cases) {
    auto source = Source(c.recipients);
    const std::string id = source->GetId();
    const std::string source_data = source->GetDataFile();
    const bool several = c.expected.size() > 1;
    EXPECT_TRUE(Split(std::move(source)));
    EXPECT_EQ(InState(esToSend), c.expected) << ::testing::PrintToString(c.recipients);
    // One domain: the source itself goes on; several: the source is finished.
    EXPECT_EQ(std::filesystem::exists(Env() + "/5" + id), !several);
    EXPECT_EQ(FolderNames(Env()).size(), c.expected.size());
    // A data file for each envelope; a finished source's goes with the
    // queue's next flush of the envelope folder.
    const std::vector<std::string> files = DataFilesNamedIn(Env());
    const std::set<std::string> named(files.begin(), files.end());
    EXPECT_EQ(named.size(), c.expected.size());
    for (const auto& name : FolderNames(Msgd())) EXPECT_TRUE(named.count(name) || (several && name == source_data));
    for (const auto& name : FolderNames(Env())) {
      CEnvelope e;
      e.ReadFile(Env() + "/" + name);
      MoveByStep(queue_, e, esFinished);
    }
    EXPECT_TRUE(FolderNames(Msgd()).empty());
  }
}

TEST_F(SplitTest, EnvelopeWithoutRecipientsIsDropped) {
  EXPECT_FALSE(Split(Source({})));
  EXPECT_TRUE(FolderNames(Env()).empty());
  EXPECT_TRUE(FolderNames(Msgd()).empty());
}

// A source whose data file is damaged is set aside once, with whatever its
// data file name holds, instead of being copied for every domain (or
// retried for ever, when it is gone).
TEST_F(SplitTest, DamagedDataFileSetsTheSourceAside) {
  const struct {
    const char* name;
    std::function<void(const std::string& data_path, CEnvelope& source)> damage;
    const char* why;
    bool data_moved;
  } cases[] = {
      {"missing", [](const std::string& path, CEnvelope&) { EXPECT_EQ(unlink(path.c_str()), 0); }, "is missing", false},
      {"a FIFO",
       [](const std::string& path, CEnvelope&) {
         EXPECT_EQ(unlink(path.c_str()), 0);
         EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
       },
       "is no regular file", true},
      {"cut short", [](const std::string& path, CEnvelope&) { EXPECT_EQ(truncate(path.c_str(), 5), 0); },
       "holds 5 bytes, its envelope records 20", true},
  };
  for (const auto& c : cases) {
    TempFolder scratch;
    CQueue queue;
    ASSERT_TRUE(queue.Open(scratch.path()));
    auto source = queue.CreateEnvelope();
    QueueDataWriter data = queue.NewDataWriter();
    ASSERT_TRUE(data.ok());
    const std::string body = "Subject: x\r\n\r\nbody\r\n";
    ASSERT_TRUE(WriteAll(data.file().fd(), body));
    ASSERT_TRUE(data.Close());
    const std::string data_path = data.path();
    data.CommitTo(*source);
    source->SetSize(static_cast<uint32_t>(body.size()));
    for (const char* r : {"a@A", "b@B"}) source->AddRecipient(r, {}, "");
    ASSERT_TRUE(MoveByStep(queue, *source, esReadyToSplit));
    ASSERT_TRUE(MoveByStep(queue, *source, esSpliting));
    const std::string name = std::string(1, esSpliting) + source->GetId();
    const std::string data_name = source->GetDataFile();
    c.damage(data_path, *source);
    TakeLogLines();

    EXPECT_FALSE(SplitIn(queue, *source)) << c.name;
    EXPECT_EQ(FolderNames(scratch.path() + "/env"), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(FolderNames(scratch.path() + "/msgd"), std::vector<std::string>{}) << c.name;
    std::vector<std::string> aside{name};
    if (c.data_moved) aside.push_back(data_name);
    std::sort(aside.begin(), aside.end());
    EXPECT_EQ(FolderNames(scratch.path() + "/corrupt"), aside) << c.name;
    const std::string corrupt = scratch.path() + "/corrupt/";
    EXPECT_EQ(TakeLogLines(),
              std::vector<std::string>{
                  "Queue: " + scratch.path() + "/env/" + name + ": its data file " + data_path + " " + c.why +
                  "; moved to " + corrupt + name +
                  (c.data_moved ? ", its data file beside it as " + corrupt + data_name : std::string()) + "."})
        << c.name;
  }
}

// A split that cannot copy (the disk is full; here no file may grow) puts
// the source back with nothing left of its copies, and off for a while.
TEST_F(SplitTest, FailedCopyPutsTheSourceBackWithNothingLeft) {
  auto source = Source({"a@A", "b@B", "c@C"});
  const std::string id = source->GetId();
  const std::string data = source->GetDataFile();
  {
    const FileSizeLimit limit(4);
    ASSERT_TRUE(limit.ok());
    EXPECT_FALSE(Split(std::move(source)));
  }
  EXPECT_EQ(FolderNames(Env()), std::vector<std::string>{std::string(1, esReadyToSplit) + id});
  EXPECT_EQ(FolderNames(Msgd()), std::vector<std::string>{data});
  // Put off: the next scan passes it by instead of failing it again at once.
  EXPECT_TRUE(backoff_.Waiting(id));
}

// Splits that keep failing (here no file may grow, as on a full disk) are
// put off, so the scans, limited to a few envelopes, still reach the mail
// behind them; the failure is logged once for all.
TEST_F(SplitTest, FailedSplitsArePassedByAndLoggedOnce) {
  std::set<std::string> failed;
  const size_t logged = [] {
    std::lock_guard guard(LogLock());
    return LogQueue().size();
  }();
  for (int i = 0; i < 6; ++i) {
    auto source = Source({"a@A", "b@B"});
    failed.insert(source->GetId());
    const FileSizeLimit limit(4);
    ASSERT_TRUE(limit.ok());
    EXPECT_FALSE(Split(std::move(source)));
  }
  auto single = Source({"s@S"});
  CEnvelope waiting(*single);
  single.reset();
  {
    std::lock_guard guard(LogLock());
    int lines = 0;
    for (size_t i = logged; i < LogQueue().size(); ++i) {
      if (LogQueue()[i].text.find("SPLIT: Error copying data file: File too large") != std::string::npos) ++lines;
    }
    EXPECT_EQ(lines, 1);
  }
  EXPECT_EQ(failures_.Held(), 5u);
  // The single-domain envelope waits in esSpliting here; as the manager would find
  // it in esReadyToSplit, put it there.
  ASSERT_TRUE(MoveByStep(queue_, waiting, esReadyToSplit));
  std::vector<CEnvelope> found;
  ASSERT_TRUE(queue_.Scan(esReadyToSplit, 2, found, [&](const std::string& id) { return backoff_.Waiting(id); }));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].GetId(), waiting.GetId());
}

// The env folder is away while the new envelopes of a committed split are
// stored (their files cannot be written, as on a full disk).
std::string g_env;

void HideEnvAfterCommit(const char* step) {
  if (std::string(step) == "split-committed") rename(g_env.c_str(), (g_env + ".away").c_str());
}

// A split that counted but could not store its new envelopes stays with the
// manager, which stores them once its back-off is over: the source never
// waits in esSpliting for the next start.
TEST_F(SplitTest, CommittedSplitWhoseEnvelopesCannotBeStoredIsCompletedLater) {
  FakeClock clock;
  SetCurrentClock(&clock);
  auto source = Source({"a@A", "b@B"});
  const std::string id = source->GetId();
  g_env = Env();
  SetQueueStepHook(HideEnvAfterCommit);
  EXPECT_TRUE(Split(std::move(source)));
  SetQueueStepHook(nullptr);
  ASSERT_EQ(rename((Env() + ".away").c_str(), Env().c_str()), 0);
  EXPECT_EQ(unfinished_.Size(), 1u);
  EXPECT_TRUE(InState(esToSend).empty());
  EXPECT_TRUE(std::filesystem::exists(Env() + "/4" + id));

  FinishDueSplits(queue_, backoff_, unfinished_, failures_);  // put off: nothing yet
  EXPECT_EQ(unfinished_.Size(), 1u);
  clock.Advance(SplitBackoff::kFirstDelayMs / 1000);
  FinishDueSplits(queue_, backoff_, unfinished_, failures_);
  EXPECT_EQ(unfinished_.Size(), 0u);
  EXPECT_EQ(InState(esToSend), (std::multiset<std::vector<std::string>>{{"a@A"}, {"b@B"}}));
  EXPECT_EQ(FolderNames(Env()).size(), 2u);  // no source, no journal
  SetCurrentClock(nullptr);
}

// A journal whose removal fails at the end of a split stays with the
// manager, which removes it at a later pass; no part is stored again, also
// one whose delivery ended meanwhile.
TEST_F(SplitTest, AJournalThatCannotBeRemovedGoesAtALaterPass) {
  FakeClock clock;
  SetCurrentClock(&clock);
  auto source = Source({"a@A", "b@B"});
  const std::string journal = Env() + "/" + SplitJournalName(source->GetId());
  {
    FileFaults faults(kFaultRemove, journal, EIO);
    EXPECT_TRUE(Split(std::move(source)));
    EXPECT_GT(faults.Failed(), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(journal));
  EXPECT_EQ(unfinished_.Size(), 1u);
  std::vector<CEnvelope> parts;
  ASSERT_TRUE(queue_.Scan(esToSend, 0, parts));
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(queue_.Finish(parts[0]));  // delivered meanwhile
  clock.Advance(SplitBackoff::kFirstDelayMs / 1000);
  FinishDueSplits(queue_, backoff_, unfinished_, failures_);
  EXPECT_EQ(unfinished_.Size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(InState(esToSend), (std::multiset<std::vector<std::string>>{parts[1].GetRecipientAddresses()}));
  EXPECT_EQ(FolderNames(Env()).size(), 1u);
  SetCurrentClock(nullptr);
}

// Crash at every step: the child splits and is killed after step n; the
// restart finishes or drops the split.
int g_stop_at = 0;
int g_steps = 0;

void StopAtStep(const char*) {
  if (++g_steps == g_stop_at) kill(getpid(), SIGKILL);
}

TEST_F(SplitTest, CrashAtAnyStepLeavesEachRecipientInExactlyOneEnvelope) {
  const std::vector<std::string> recipients = {"a@A", "b@B", "c@A", "d@C"};
  bool finished = false;
  for (int stop_at = 1; !finished; ++stop_at) {
    ASSERT_LT(stop_at, 200) << "the split never finished";
    for (const auto& name : FolderNames(Env())) unlink((Env() + "/" + name).c_str());
    for (const auto& name : FolderNames(Msgd())) unlink((Msgd() + "/" + name).c_str());
    auto source = Source(recipients);
    const pid_t pid = fork();
    if (pid == 0) {
      g_stop_at = stop_at;
      SetQueueStepHook(StopAtStep);
      Split(std::move(source));
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    finished = WIFEXITED(status);

    // The restart: the queue's recovery, then the split manager's first
    // pass over the journals left. Closing the queue makes the removals it
    // leaves for its next flush of the envelope folder.
    {
      CQueue restarted;
      ASSERT_TRUE(restarted.Open(scratch_.path()));
      restarted.Recover();
      SplitBackoff backoff;
      UnfinishedSplits unfinished;
      unfinished.AddFolder(Env());
      FinishDueSplits(restarted, backoff, unfinished, failures_);
      EXPECT_EQ(unfinished.Size(), 0u) << "after step " << stop_at;
    }
    std::multiset<std::string> seen;
    for (const auto& name : FolderNames(Env())) {
      ASSERT_TRUE(name[0] == esReadyToSplit || name[0] == esToSend) << name << " after step " << stop_at;
      CEnvelope e;
      ASSERT_TRUE(e.ReadFile(Env() + "/" + name));
      for (const auto& address : e.GetRecipientAddresses()) seen.insert(address);
    }
    EXPECT_EQ(seen, std::multiset<std::string>(recipients.begin(), recipients.end())) << "after step " << stop_at;
    // Every data file is named by exactly one envelope.
    EXPECT_EQ(FolderNames(Msgd()), DataFilesNamedIn(Env())) << "after step " << stop_at;
  }
}

void StopAtFirstStoredPart(const char* step) {
  if (std::string(step) == "split-part-stored") kill(getpid(), SIGKILL);
}

// A crash right after the first new envelope was stored, and that envelope
// is delivered (its files are gone) before the split manager looks again:
// the restart stores only the other domains' envelopes, each once.
TEST_F(SplitTest, RestartAfterAPartWasDeliveredStoresOnlyTheOthers) {
  auto source = Source({"a@A", "b@B", "c@C"});
  const std::string id = source->GetId();
  const pid_t pid = fork();
  if (pid == 0) {
    SetQueueStepHook(StopAtFirstStoredPart);
    Split(std::move(source));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto delivered = InState(esToSend);
  ASSERT_EQ(delivered.size(), 1u);
  CQueue restarted;
  ASSERT_TRUE(restarted.Open(scratch_.path()));
  restarted.Recover();  // marks the stored part in the journal
  for (const auto& name : FolderNames(Env())) {
    if (name[0] != esToSend) continue;
    CEnvelope e;
    ASSERT_TRUE(e.ReadFile(Env() + "/" + name));
    ASSERT_TRUE(MoveByStep(restarted, e, esFinished));
  }
  SplitBackoff backoff;
  UnfinishedSplits unfinished;
  unfinished.AddFolder(Env());
  FinishDueSplits(restarted, backoff, unfinished, failures_);
  EXPECT_EQ(unfinished.Size(), 0u);
  auto rest = InState(esToSend);
  rest.insert(delivered.begin(), delivered.end());
  EXPECT_EQ(rest, (std::multiset<std::vector<std::string>>{{"a@A"}, {"b@B"}, {"c@C"}}));
  EXPECT_EQ(FolderNames(Env()).size(), 2u);  // no source, no journal
  EXPECT_FALSE(std::filesystem::exists(Env() + "/4" + id));
}

}  // namespace
