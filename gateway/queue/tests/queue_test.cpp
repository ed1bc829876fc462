// The queue: ids and data files, state changes and the syncs before they
// count, failed writes and renames, claims, scans and recovery.
#include "gateway/queue/queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <tuple>

#include "common/testing/file_faults.h"
#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/core/log_queue.h"
#include "gateway/queue/durable_file.h"
#include "gateway/queue/split_journal.h"
#include "gateway/queue/tests/queue_test_support.h"

namespace {
constexpr int kStored = 8;

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCurrentClock(&clock_);
    ASSERT_TRUE(queue_.Open(scratch_.path()));
    TakeStatEvents(kStored);
  }
  void TearDown() override { SetCurrentClock(nullptr); }

  std::string EnvDir() const { return scratch_.path() + "/env"; }
  std::string MsgdDir() const { return scratch_.path() + "/msgd"; }
  // The envelope folder's work files (spares included).
  std::vector<std::string> WorkFiles() const {
    std::vector<std::string> names;
    for (const std::string& name : FolderNames(EnvDir())) {
      if (name[0] == kWorkPrefix) names.push_back(name);
    }
    return names;
  }

  // A new envelope with a data file holding `body`.
  std::unique_ptr<CEnvelope> NewEnvelope(const std::string& body = "Subject: x\r\n\r\nhello\r\n") {
    auto e = queue_.CreateEnvelope();
    std::string path, name;
    const int fd = queue_.CreateDataFile(path, name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    e->SetDataFile(name);
    e->SetSender("s@x");
    e->AddRecipient("r@y", {}, "");
    return e;
  }

  // An envelope file written straight into the folder.
  void PutNamed(const std::string& name, char line_state, const std::string& id, time_t next = 0) {
    CEnvelope e;
    e.SetId(id, line_state);
    e.SetRetryInfo(next ? 1 : 0, 1, next, "");
    e.SetDataFile("D" + id.substr(1));
    e.AddRecipient("r@y", {}, "");
    ASSERT_TRUE(e.WriteFile(EnvDir() + "/" + name));
  }
  void PutFile(char name_state, char line_state, const std::string& id, time_t next = 0) {
    PutNamed(name_state + id, line_state, id, next);
  }

  FakeClock clock_{1'700'000'000};
  TempFolder scratch_;
  CQueue queue_;
};

TEST_F(QueueTest, OpenMakesBothFoldersButNotTheQueuePath) {
  EXPECT_EQ(FolderNames(scratch_.path()), (std::vector<std::string>{"env", "msgd"}));
  EXPECT_TRUE(queue_.Open(scratch_.path()));  // entering existing folders
  CQueue other;
  EXPECT_FALSE(other.Open(scratch_.path() + "/missing"));
  EXPECT_EQ(access((scratch_.path() + "/missing").c_str(), F_OK), -1);
}

TEST_F(QueueTest, IdsHaveTheirFormat) {
  tm local{};
  const time_t now = NowTime();
  localtime_r(&now, &local);
  const std::string alphabet = kQueueIdAlphabet;
  ASSERT_EQ(alphabet.size(), 60u);
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id;
    ASSERT_TRUE(CQueue::MakeEnvelopeId(id));
    ASSERT_EQ(id.size(), 13u);
    EXPECT_EQ(id[0], alphabet[local.tm_year % 60]);
    EXPECT_EQ(id[1], alphabet[local.tm_hour]);
    EXPECT_EQ(id[2], alphabet[local.tm_min]);
    EXPECT_EQ(id[4], alphabet[getpid() % 60]);
    const size_t seventh = alphabet.find(id[6]);
    const size_t eighth = alphabet.find(id[7]);
    EXPECT_LE(seventh, 28u);
    EXPECT_GE(eighth, 30u);
    EXPECT_LE(eighth, 58u);
    const std::string digits = id.substr(8);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(digits, "00000");
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 1900u);

  auto e = queue_.CreateEnvelope();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetState(), esNew);
  EXPECT_EQ(e->GetId().size(), 13u);
  EXPECT_FALSE(e->IsStored());
}

TEST_F(QueueTest, DataFilePaths) {
  std::string path, name;
  ASSERT_TRUE(queue_.NewDataFile(path, name));
  EXPECT_EQ(name.size(), 13u);
  EXPECT_EQ(path, MsgdDir() + "/" + name);
  EXPECT_EQ(access(path.c_str(), F_OK), -1);  // not created

  auto e = NewEnvelope();
  ASSERT_TRUE(queue_.GetDataFilePath(*e, path));
  EXPECT_EQ(path, MsgdDir() + "/" + e->GetDataFile());
  ASSERT_TRUE(queue_.GetEnvelopePath(e.get(), path));
  EXPECT_EQ(path, EnvDir() + "/0" + e->GetId());
  EXPECT_FALSE(queue_.GetEnvelopePath(nullptr, path));
  std::string file_name = "x";
  queue_.GetEnvelopeFileName(*e, file_name);
  EXPECT_EQ(file_name, "x0" + e->GetId());

  EXPECT_TRUE(queue_.RemoveDataFile(e.get()));
  EXPECT_TRUE(e->GetDataFile().empty());
  EXPECT_FALSE(queue_.RemoveDataFile(e.get()));
  EXPECT_FALSE(queue_.RemoveDataFile(nullptr));
}

// An id collision must never truncate another message's data.
TEST_F(QueueTest, CreateDataFileNeverReusesAnExistingName) {
  // The first draw of the process seeds the generator; the test's own seed
  // must come after it.
  std::string first;
  ASSERT_TRUE(CQueue::MakeEnvelopeId(first));
  srand(4242);
  std::string path, name;
  ASSERT_TRUE(queue_.NewDataFile(path, name));
  WriteWhole(path, "somebody else's message");
  // The same draws at the same (fake) second give the same name again.
  srand(4242);
  std::string again;
  ASSERT_TRUE(CQueue::MakeEnvelopeId(again));
  ASSERT_EQ(again, name);
  srand(4242);
  std::string path2, name2;
  const int fd = queue_.CreateDataFile(path2, name2);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_NE(name2, name);
  EXPECT_EQ(ReadWhole(path), "somebody else's message");
}

// A new data file is its writer's until committed: one given up, dropped or
// written over by a move goes with it (an emptied spare at most, never a
// file that still holds the text), and one committed is the envelope's.
TEST_F(QueueTest, DataWriterRemovesWhatIsNotCommitted) {
  for (const size_t spares : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE(spares);
    queue_.KeepSpareFiles(spares);
    const auto data_files = [&] {
      std::vector<std::string> names;
      for (const std::string& name : FolderNames(MsgdDir())) {
        if (!name.starts_with("~s")) {
          names.push_back(name);
        } else {
          EXPECT_EQ(ReadWhole(MsgdDir() + "/" + name), "") << name;
        }
      }
      return names;
    };
    const auto put = [](QueueDataWriter& writer, const std::string& text) {
      ASSERT_TRUE(writer.ok());
      ASSERT_EQ(::write(writer.file().fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    {
      QueueDataWriter dropped = queue_.NewDataWriter();
      put(dropped, "cut short");
      EXPECT_EQ(data_files(), std::vector<std::string>{dropped.name()});
    }
    EXPECT_TRUE(data_files().empty());

    QueueDataWriter given_up = queue_.NewDataWriter();
    put(given_up, "given up");
    errno = ENOSPC;
    given_up.Abandon();
    EXPECT_EQ(errno, ENOSPC);  // the failure stays the caller's to report
    EXPECT_FALSE(given_up.ok());
    EXPECT_TRUE(data_files().empty());

    auto e = queue_.CreateEnvelope();
    {
      QueueDataWriter first = queue_.NewDataWriter();
      put(first, "the message");
      QueueDataWriter moved(std::move(first));
      QueueDataWriter over = queue_.NewDataWriter();
      put(over, "written over");
      over = std::move(moved);
      EXPECT_EQ(data_files(), std::vector<std::string>{over.name()});
      EXPECT_TRUE(over.Flush());
      EXPECT_TRUE(over.Close());
      over.CommitTo(*e);
      EXPECT_EQ(e->GetDataFile(), over.name());
    }
    EXPECT_EQ(data_files(), std::vector<std::string>{e->GetDataFile()});
    EXPECT_EQ(ReadWhole(MsgdDir() + "/" + e->GetDataFile()), "the message");

    // Named by text the caller stores: it stays.
    std::string streamed;
    {
      QueueDataWriter writer = queue_.NewDataWriter();
      ASSERT_TRUE(writer.ok());
      EXPECT_TRUE(writer.file().Write("streamed"));
      EXPECT_TRUE(writer.Close());
      writer.Commit();
      streamed = writer.name();
    }
    EXPECT_EQ(ReadWhole(MsgdDir() + "/" + streamed), "streamed");

    unlink((MsgdDir() + "/" + streamed).c_str());
    ASSERT_TRUE(MoveByStep(queue_, *e, esFinished));
    EXPECT_TRUE(data_files().empty());
    queue_.Tidy();
  }
}

TEST_F(QueueTest, StateChangesMoveFilesAndCount) {
  auto e = NewEnvelope();
  const std::string id = e->GetId();
  const std::string data = e->GetDataFile();

  EXPECT_TRUE(MoveByStep(queue_, *e, esNew));
  EXPECT_TRUE(FolderNames(EnvDir()).empty());

  ASSERT_TRUE(MoveByStep(queue_, *e, esToCheck));
  EXPECT_TRUE(e->IsStored());
  EXPECT_EQ(FolderNames(EnvDir()), std::vector<std::string>{std::string(1, esToCheck) + id});
  EXPECT_EQ(TakeStatEvents(kStored), std::vector<int>{1});

  for (char state : {'2', '3', '4', '5', '6', '5', '6'}) {
    ASSERT_TRUE(MoveByStep(queue_, *e, state)) << state;
    EXPECT_EQ(FolderNames(EnvDir()), std::vector<std::string>{state + id}) << state;
    CEnvelope read;
    ASSERT_TRUE(read.ReadFile(EnvDir() + "/" + state + id));
    EXPECT_EQ(read.GetState(), state);
  }
  EXPECT_TRUE(MoveByStep(queue_, *e, esSending));
  EXPECT_TRUE(TakeStatEvents(kStored).empty());
  EXPECT_EQ(FolderNames(MsgdDir()), std::vector<std::string>{data});

  ASSERT_TRUE(MoveByStep(queue_, *e, esFinished));
  EXPECT_TRUE(FolderNames(EnvDir()).empty());
  EXPECT_TRUE(FolderNames(MsgdDir()).empty());
  EXPECT_EQ(TakeStatEvents(kStored), std::vector<int>{-1});
  EXPECT_EQ(e->GetState(), esFinished);
}

// What the durable helpers flushed and where the rename landed, in order:
// a change that skips a sync, or syncs after the moment it counts instead of
// before, reads differently.
std::vector<std::string> g_durable_events;
void RecordSync(const std::string& path) { g_durable_events.push_back("sync " + path); }
void RecordStep(const char* step) {
  const std::string text = step;
  if (text == "committed" || text == "old-removed" || text == "renamed") g_durable_events.push_back(text);
}

TEST_F(QueueTest, SyncsComeBeforeTheMomentAChangeCounts) {
  auto waiting = NewEnvelope();
  ASSERT_TRUE(MoveByStep(queue_, *waiting, esToCheck));
  auto e = NewEnvelope();
  const std::string id = e->GetId();
  const std::string data = MsgdDir() + "/" + e->GetDataFile();
  g_durable_events.clear();
  SetDurableSyncHook(RecordSync);
  SetQueueStepHook(RecordStep);
  // What each change flushed and did, in order.
  const auto change = [&](char state, CEnvelope* envelope = nullptr) {
    g_durable_events.clear();
    EXPECT_TRUE(MoveByStep(queue_, envelope ? *envelope : *e, state)) << state;
    return std::move(g_durable_events);
  };
  const std::vector<std::string> store = change('1');
  const std::vector<std::string> claim = change('2');
  const std::vector<std::string> hand_on = change('3');
  change('4');
  e->SetRetryInfo(1, 2, 3, "changed by its worker");
  const std::vector<std::string> changed_hand_on = change('5');
  // Checking switched off: a waiting envelope on to the next waiting state.
  const std::vector<std::string> other = change('3', waiting.get());
  SetDurableSyncHook(nullptr);
  SetQueueStepHook(nullptr);

  // First store: the data and its folder, then the envelope file, the
  // rename that makes it count, and the folder that holds the new name.
  EXPECT_EQ(store, (std::vector<std::string>{"sync " + data, "sync " + MsgdDir(),
                                             "sync " + EnvDir() + "/" + kWorkPrefix + std::string(1, esToCheck) + id,
                                             "committed", "sync " + EnvDir()}));
  // Claim (esToCheck to esChecking), and a worker handing the envelope on unchanged: one
  // rename, nothing to flush; whichever name a crash keeps recovers right.
  EXPECT_EQ(claim, (std::vector<std::string>{"committed", "renamed"}));
  EXPECT_EQ(hand_on, (std::vector<std::string>{"committed", "renamed"}));
  // A worker's changed envelope into a waiting state: the new file under
  // its pending name and the folder after the commit; recovery drops the
  // held state's file if both names survive a power cut.
  EXPECT_EQ(changed_hand_on,
            (std::vector<std::string>{"sync " + EnvDir() + "/" + kWorkPrefix + std::string(1, esToSend) + id,
                                      "committed", "sync " + EnvDir(), "old-removed", "renamed"}));
  // Any other change: also the folder after the old file went, so that the
  // old and the new name are never both on disk.
  EXPECT_EQ(other, (std::vector<std::string>{
                       "sync " + EnvDir() + "/" + kWorkPrefix + std::string(1, esReadyToSplit) + waiting->GetId(),
                       "committed", "sync " + EnvDir(), "old-removed", "sync " + EnvDir(), "renamed"}));
}

// The name of a data file is made when its message begins: a flush of the
// data folder begun after that (another reception's) carries it, and the
// store makes none of its own; a data file made after the last flush still
// gets one, before its envelope counts.
TEST_F(QueueTest, DataFolderFlushBegunSinceTheDataFileWasMadeServesItsStore) {
  auto early = NewEnvelope();
  auto late = NewEnvelope();
  const std::string early_data = MsgdDir() + "/" + early->GetDataFile();
  const std::string late_data = MsgdDir() + "/" + late->GetDataFile();
  SetDurableSyncHook(RecordSync);
  SetQueueStepHook(RecordStep);
  const auto store = [&](CEnvelope& e) {
    g_durable_events.clear();
    EXPECT_TRUE(MoveByStep(queue_, e, esToCheck));
    return std::move(g_durable_events);
  };
  const std::vector<std::string> late_store = store(*late);
  const std::vector<std::string> early_store = store(*early);
  auto after = NewEnvelope();
  const std::string after_data = MsgdDir() + "/" + after->GetDataFile();
  const std::vector<std::string> after_store = store(*after);
  SetDurableSyncHook(nullptr);
  SetQueueStepHook(nullptr);

  const auto work = [&](const CEnvelope& e) {
    return "sync " + EnvDir() + "/" + kWorkPrefix + std::string(1, esToCheck) + e.GetId();
  };
  EXPECT_EQ(late_store, (std::vector<std::string>{"sync " + late_data, "sync " + MsgdDir(), work(*late), "committed",
                                                  "sync " + EnvDir()}));
  EXPECT_EQ(early_store,
            (std::vector<std::string>{"sync " + early_data, work(*early), "committed", "sync " + EnvDir()}));
  EXPECT_EQ(after_store, (std::vector<std::string>{"sync " + after_data, "sync " + MsgdDir(), work(*after), "committed",
                                                   "sync " + EnvDir()}));
}

// A claim renames the file as it stands and the held state is read from the
// name; an envelope changed in memory before its claim gets its new text,
// and so does one handed back changed.
TEST_F(QueueTest, ClaimRenamesUnlessTheEnvelopeChanged) {
  auto e = NewEnvelope();
  ASSERT_TRUE(MoveByStep(queue_, *e, esToSend));
  const std::string id = e->GetId();
  const std::string waiting_text = ReadWhole(EnvDir() + "/5" + id);
  ASSERT_TRUE(MoveByStep(queue_, *e, esSending));
  EXPECT_EQ(FolderNames(EnvDir()), std::vector<std::string>{std::string(1, esSending) + id});
  EXPECT_EQ(ReadWhole(EnvDir() + "/6" + id), waiting_text);
  std::vector<CEnvelope> held;
  ASSERT_TRUE(queue_.Scan(esSending, 0, held));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].GetState(), esSending);

  // Handed back unchanged: a rename again.
  ASSERT_TRUE(MoveByStep(queue_, held[0], esToSend));
  EXPECT_EQ(ReadWhole(EnvDir() + "/5" + id), waiting_text);

  // Changed before the claim, and while held.
  held[0].SetRetryInfo(100, 200, 300, "4.0.0 first");
  ASSERT_TRUE(MoveByStep(queue_, held[0], esSending));
  held[0].SetRetryInfo(100, 400, 500, "4.0.0 second");
  ASSERT_TRUE(MoveByStep(queue_, held[0], esToSend));
  EXPECT_EQ(FolderNames(EnvDir()), std::vector<std::string>{std::string(1, esToSend) + id});
  CEnvelope read;
  ASSERT_TRUE(read.ReadFile(EnvDir() + "/5" + id));
  time_t first, last, next;
  std::string diagnostic;
  read.GetRetryInfo(first, last, next, diagnostic);
  EXPECT_EQ(std::tuple(first, last, next, diagnostic),
            std::tuple(time_t{100}, time_t{400}, time_t{500}, std::string("4.0.0 second")));
}

TEST_F(QueueTest, AbandonedNewEnvelopeRemovesOnlyItsData) {
  auto e = NewEnvelope();
  auto other = NewEnvelope();
  ASSERT_TRUE(MoveByStep(queue_, *other, esReadyToSplit));
  TakeStatEvents(kStored);
  ASSERT_TRUE(MoveByStep(queue_, *e, esFinished));
  EXPECT_EQ(FolderNames(MsgdDir()), std::vector<std::string>{other->GetDataFile()});
  EXPECT_EQ(FolderNames(EnvDir()), std::vector<std::string>{std::string(1, esReadyToSplit) + other->GetId()});
  EXPECT_TRUE(TakeStatEvents(kStored).empty());
}

TEST_F(QueueTest, FailedFirstWriteKeepsTheOldState) {
  auto e = NewEnvelope();
  ASSERT_EQ(rmdir(EnvDir().c_str()), 0);
  EXPECT_FALSE(MoveByStep(queue_, *e, esToCheck));
  EXPECT_EQ(e->GetState(), esNew);
  EXPECT_FALSE(e->IsStored());
  EXPECT_TRUE(TakeStatEvents(kStored).empty());
}

// Removes the work file of a first store after it was written, so that its
// rename fails.
std::string g_env_dir;
void DropWorkFiles(const char* step) {
  if (std::string(step) != "file-synced") return;
  for (const auto& name : FolderNames(g_env_dir)) {
    if (name[0] == kWorkPrefix) unlink((g_env_dir + "/" + name).c_str());
  }
}

TEST_F(QueueTest, FailedFirstRenameLeavesTheEnvelopeUnstored) {
  auto e = NewEnvelope();
  g_env_dir = EnvDir();
  SetQueueStepHook(DropWorkFiles);
  EXPECT_FALSE(MoveByStep(queue_, *e, esToCheck));
  SetQueueStepHook(nullptr);
  EXPECT_EQ(e->GetState(), esNew);
  EXPECT_FALSE(e->IsStored());
  EXPECT_TRUE(FolderNames(EnvDir()).empty());
  // The next attempt is a first store again: it is counted once.
  ASSERT_TRUE(MoveByStep(queue_, *e, esToCheck));
  EXPECT_EQ(FolderNames(EnvDir()), std::vector<std::string>{std::string(1, esToCheck) + e->GetId()});
  EXPECT_EQ(TakeStatEvents(kStored), std::vector<int>{1});
}

// A directory in the way of the last rename of a change.
std::string g_block_path;
void BlockLastRename(const char* step) {
  if (std::string(step) == "old-removed-synced") mkdir(g_block_path.c_str(), 0700);
}

TEST_F(QueueTest, AChangeWhoseLastRenameFailedIsFinishedByTheNextChange) {
  auto e = NewEnvelope();
  ASSERT_TRUE(MoveByStep(queue_, *e, esToCheck));
  const std::string id = e->GetId();
  g_block_path = EnvDir() + "/3" + id;
  SetQueueStepHook(BlockLastRename);
  const bool moved = MoveByStep(queue_, *e, esReadyToSplit);
  SetQueueStepHook(nullptr);
  EXPECT_FALSE(moved);
  EXPECT_EQ(e->GetState(), esReadyToSplit);
  ASSERT_EQ(rmdir(g_block_path.c_str()), 0);
  EXPECT_EQ(FolderNames(EnvDir()),
            std::vector<std::string>{std::string(1, kPendingPrefix) + std::string(1, esReadyToSplit) + id});
  ASSERT_TRUE(MoveByStep(queue_, *e, esSpliting));
  EXPECT_EQ(FolderNames(EnvDir()), std::vector<std::string>{std::string(1, esSpliting) + id});
}

// The other envelope was in the folder when the queue was opened (a
// restart), or was stored since under the same id (ids are drawn at random).
TEST_F(QueueTest, FirstStoreNeverReplacesAnEnvelopeWithTheSameId) {
  for (const auto& [other_state, found_at_open] : {std::pair{'1', true}, {'5', true}, {'5', false}, {'3', false}}) {
    SCOPED_TRACE(std::string(1, other_state) + (found_at_open ? " found at open" : " stored since"));
    auto e = NewEnvelope();
    const std::string id = e->GetId();
    if (found_at_open) {
      PutFile(other_state, other_state, id);
      ASSERT_TRUE(queue_.Open(scratch_.path()));
    } else {
      auto stored = NewEnvelope();
      stored->SetId(id, esNew);
      ASSERT_TRUE(MoveByStep(queue_, *stored, other_state));
      ASSERT_EQ(stored->GetId(), id);
    }
    const std::string other = ReadWhole(EnvDir() + "/" + other_state + id);
    ASSERT_TRUE(MoveByStep(queue_, *e, esToCheck));
    EXPECT_NE(e->GetId(), id);
    EXPECT_EQ(ReadWhole(EnvDir() + "/" + other_state + id), other);
    CEnvelope read;
    ASSERT_TRUE(read.ReadFile(EnvDir() + "/1" + e->GetId()));
    EXPECT_EQ(read.GetId(), e->GetId());
    EXPECT_EQ(read.GetDataFile(), e->GetDataFile());
    ASSERT_TRUE(MoveByStep(queue_, *e, esFinished));
    EXPECT_EQ(FolderNames(EnvDir()), std::vector<std::string>{other_state + id});
    ASSERT_EQ(unlink((EnvDir() + "/" + other_state + id).c_str()), 0);
  }
  // An id whose envelope is finished is free again.
  auto first = NewEnvelope();
  ASSERT_TRUE(MoveByStep(queue_, *first, esToSend));
  const std::string id = first->GetId();
  ASSERT_TRUE(MoveByStep(queue_, *first, esFinished));
  auto again = NewEnvelope();
  again->SetId(id, esNew);
  ASSERT_TRUE(MoveByStep(queue_, *again, esToCheck));
  EXPECT_EQ(again->GetId(), id);
}

TEST_F(QueueTest, DataFileThatCannotBeFlushedFailsTheFirstStore) {
  WriteWhole(MsgdDir() + "/blocker", "x");
  const struct {
    const char* data_file;
    bool stored;
  } cases[] = {
      {"missing", true},     // nothing to flush
      {"blocker/x", false},  // there may be data, but it cannot be opened
  };
  for (const auto& c : cases) {
    auto e = queue_.CreateEnvelope();
    e->SetDataFile(c.data_file);
    EXPECT_EQ(MoveByStep(queue_, *e, esToCheck), c.stored) << c.data_file;
    EXPECT_EQ(e->IsStored(), c.stored) << c.data_file;
  }
}

TEST_F(QueueTest, ScanByStateWithNextAttemptFilterAndMaximum) {
  const time_t now = NowTime();
  PutFile('5', '5', "AAAAAAAA00001", now - 10);
  PutFile('5', '5', "AAAAAAAA00002", now + 100);
  PutFile('5', '5', "AAAAAAAA00003", now);
  PutFile('5', '5', "AAAAAAAA00004", now - 1000);
  std::vector<CEnvelope> list;
  ASSERT_TRUE(queue_.Scan(esToSend, 2, list));
  EXPECT_EQ(list.size(), 2u);
  list.clear();
  ASSERT_TRUE(queue_.Scan(esToSend, 0, list));
  EXPECT_EQ(list.size(), 3u);
  for (const auto& e : list) EXPECT_NE(e.GetId(), "AAAAAAAA00002");
  clock_.Advance(100);
  list.clear();
  queue_.Scan(esToSend, 0, list);
  EXPECT_EQ(list.size(), 4u);

  for (int i = 1; i <= 5; ++i) PutFile('1', '1', "BBBBBBBB0000" + std::to_string(i));
  list.clear();
  ASSERT_TRUE(queue_.Scan(esToCheck, 3, list));
  EXPECT_EQ(list.size(), 3u);
  list.clear();
  queue_.Scan(esToCheck, 0, list);
  EXPECT_EQ(list.size(), 5u);
  for (const auto& e : list) {
    EXPECT_EQ(e.GetState(), esToCheck);
    EXPECT_TRUE(e.IsStored());
  }
}

// The wall clock set back does not put deferred mail off by the jump: the
// wait runs on while the daemon runs, and an envelope whose last attempt
// lies after the clock (set back while it was stopped) is due at once.
TEST_F(QueueTest, ClockSetBackDoesNotPutRetriesOff) {
  const time_t start = NowTime();
  auto e = NewEnvelope();
  e->ScheduleRetry(RetrySchedule(1800, 21600, 5), RetryKind::kDelivery);
  ASSERT_TRUE(MoveByStep(queue_, *e, esToSend));
  const auto due = [&] {
    std::vector<CEnvelope> list;
    EXPECT_TRUE(queue_.Scan(esToSend, 0, list));
    return list.size();
  };
  EXPECT_EQ(due(), 0u);
  clock_.Set(start - 3600);
  clock_.AdvanceMs(1799 * 1000);
  EXPECT_EQ(due(), 0u);
  EXPECT_EQ(queue_.NextNotDue(), start + 1800);
  clock_.AdvanceMs(1000);
  EXPECT_EQ(due(), 1u);

  // A retry scheduled meanwhile waits its own back-off, measured alike.
  auto later = NewEnvelope();
  later->ScheduleRetry(RetrySchedule(1800, 21600, 5), RetryKind::kDelivery);
  ASSERT_TRUE(MoveByStep(queue_, *later, esToSend));
  EXPECT_EQ(due(), 1u);

  // A new run knows nothing of the jump: the envelopes whose last attempt
  // lies after the clock are due at once, not an hour later.
  SetCurrentClock(&clock_);
  PutFile('5', '5', "AAAAAAAA00001", NowTime() + 3600);
  EXPECT_EQ(due(), 2u);
  CEnvelope stored;
  ASSERT_TRUE(stored.ReadFile(EnvDir() + "/5AAAAAAAA00001"));
  stored.SetRetryInfo(NowTime() + 1800, NowTime() + 1800, NowTime() + 3600, "451 4.3.0 busy");
  ASSERT_TRUE(stored.WriteFile(EnvDir() + "/5AAAAAAAA00001"));
  EXPECT_EQ(due(), 3u);
}

// The mark an analysis leaves before it queues its notifications: the
// envelope's text changes in its state, the file is replaced whole, and the
// mark survives the recovery that puts the envelope back to be checked.
TEST_F(QueueTest, RewriteReplacesTheFileInItsStateAndTheMarkSurvivesRecovery) {
  auto e = NewEnvelope();
  const std::string id = e->GetId();
  EXPECT_FALSE(queue_.RewriteEnvelope(*e)) << "never stored";
  ASSERT_TRUE(MoveByStep(queue_, *e, esToCheck));
  ASSERT_TRUE(MoveByStep(queue_, *e, esChecking));
  TakeStatEvents(kStored);
  EXPECT_EQ(ReadWhole(EnvDir() + "/2" + id).find("\nW"), std::string::npos);
  e->SetNotificationsQueued(true);
  ASSERT_TRUE(queue_.RewriteEnvelope(*e));
  EXPECT_EQ(FolderNames(EnvDir()), std::vector<std::string>{"2" + id});
  EXPECT_NE(ReadWhole(EnvDir() + "/2" + id).find("\nW1\n"), std::string::npos);
  EXPECT_TRUE(TakeStatEvents(kStored).empty());

  queue_.Recover();
  CEnvelope read;
  ASSERT_TRUE(read.ReadFile(EnvDir() + "/1" + id));
  EXPECT_TRUE(read.NotificationsQueued());
  EXPECT_EQ(read.GetRecipientAddresses(), std::vector<std::string>{"r@y"});
}

// A rewrite whose rename happened holds even if the folder flush after it
// fails: the new text is what anyone reads from then on, and the caller must
// not believe the old one is.
TEST_F(QueueTest, RewriteWhoseFolderFlushFailsStillCounts) {
  auto e = NewEnvelope();
  const std::string id = e->GetId();
  ASSERT_TRUE(MoveByStep(queue_, *e, esToCheck));
  ASSERT_TRUE(MoveByStep(queue_, *e, esChecking));
  e->SetNotificationsQueued(true);
  TakeLogLines();
  {
    FailedCommitSync fault(EnvDir(), {}, "rewritten", "rewritten-synced");
    EXPECT_TRUE(queue_.RewriteEnvelope(*e));
  }
  CEnvelope read;
  ASSERT_TRUE(read.ReadFile(EnvDir() + "/2" + id));
  EXPECT_TRUE(read.NotificationsQueued());
  EXPECT_TRUE(
      HasLine(TakeLogLines(), "Queue: " + EnvDir() + "/2" + id + " rewritten, but its folder cannot be flushed."));
}

TEST_F(QueueTest, RecoverPutsInterruptedStatesBack) {
  PutFile('2', '2', "DDDDDDDD00002");
  PutFile('4', '4', "DDDDDDDD00004");
  PutFile('6', '6', "DDDDDDDD00006");
  PutFile('5', '5', "DDDDDDDD00005");
  queue_.Recover();
  EXPECT_EQ(FolderNames(EnvDir()),
            (std::vector<std::string>{"1DDDDDDDD00002", "3DDDDDDDD00004", "5DDDDDDDD00005", "5DDDDDDDD00006"}));
  EXPECT_EQ(TakeStatEvents(kStored), std::vector<int>{4});
  CEnvelope e;
  ASSERT_TRUE(e.ReadFile(EnvDir() + "/5DDDDDDDD00006"));
  EXPECT_EQ(e.GetState(), esToSend);
}

TEST_F(QueueTest, RecoverFinishesCommittedChangesAndDropsUncommittedOnes) {
  // Committed: the pending file wins over the old state's file.
  PutFile('3', '3', "EEEEEEEE00001");
  PutNamed("+4EEEEEEEE00001", '4', "EEEEEEEE00001");
  // Not committed: the work file goes, the old file stays.
  PutFile('5', '5', "EEEEEEEE00002");
  WriteWhole(EnvDir() + "/~6EEEEEEEE00002", "N6\nIEEEE");
  // Committed, old file already gone.
  PutNamed("+5EEEEEEEE00003", '5', "EEEEEEEE00003");
  queue_.Recover();
  EXPECT_EQ(FolderNames(EnvDir()), (std::vector<std::string>{"3EEEEEEEE00001", "5EEEEEEEE00002", "5EEEEEEEE00003"}));
  EXPECT_EQ(TakeStatEvents(kStored), std::vector<int>{3});
}

// Bare renames and unflushed hand-ons can leave two names of one id after a
// power cut; the file of the later stage is the newer, and within a stage
// the waiting state's (an envelope only goes back within its stage).
TEST_F(QueueTest, RecoverKeepsTheNewestOfTwoNamesOfAnId) {
  const struct {
    char older, newer, recovered;
  } cases[] = {{'2', '4', '3'}, {'1', '4', '3'}, {'2', '3', '3'}, {'3', '6', '5'},
               {'4', '5', '5'}, {'2', '1', '1'}, {'6', '5', '5'}, {'2', '6', '5'}};
  int n = 0;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    const std::string id = "GGGGGGGG0000" + std::to_string(++n);
    PutFile(c.older, c.older, id);
    PutFile(c.newer, c.newer, id);
    expected.push_back(c.recovered + id);
  }
  // A split's journal beside its source is no envelope name: both stay, and
  // the source stays held for the split manager to finish, never split again.
  PutFile('4', '4', "HHHHHHHH00001");
  WriteWhole(EnvDir() + "/=HHHHHHHH00001", "journal");
  expected.push_back("4HHHHHHHH00001");
  expected.push_back("=HHHHHHHH00001");
  queue_.Recover();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FolderNames(EnvDir()), expected);
}

// Envelopes put in the folder after it was opened (a split that start-up
// finished) keep their ids: a new envelope never takes one.
TEST_F(QueueTest, RecoverTakesTheIdsOfTheFolder) {
  auto e = NewEnvelope();
  const std::string id = e->GetId();
  PutFile('5', '5', id);
  queue_.Recover();
  ASSERT_TRUE(MoveByStep(queue_, *e, esToCheck));
  EXPECT_NE(e->GetId(), id);
  EXPECT_EQ(FolderNames(EnvDir()).size(), 2u);
}

// A claim of an envelope that is gone by then (another claim took it, or it
// was finished) fails and writes nothing.
TEST_F(QueueTest, ClaimOfAGoneEnvelopeFailsAndWritesNothing) {
  auto e = NewEnvelope();
  ASSERT_TRUE(MoveByStep(queue_, *e, esToCheck));
  std::vector<CEnvelope> found;
  ASSERT_TRUE(queue_.Scan(esToCheck, 0, found));
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(MoveByStep(queue_, *e, esFinished));
  EXPECT_FALSE(MoveByStep(queue_, found[0], esChecking));
  EXPECT_EQ(found[0].GetState(), esToCheck);
  EXPECT_TRUE(FolderNames(EnvDir()).empty());
}

TEST_F(QueueTest, RecoverRemovesOnlyDataFilesNoEnvelopeNames) {
  PutFile('1', '1', "FFFFFFFF00001");                 // names DFFFFFFF00001
  PutNamed("+5FFFFFFFF00002", '5', "FFFFFFFF00002");  // committed change
  PutFile('3', '0', "FFFFFFFF00003");                 // unreadable state
  PutNamed("~4FFFFFFFF00004", '4', "FFFFFFFF00004");  // never committed
  const std::vector<std::string> kept = {"DFFFFFFF00001", "DFFFFFFF00002", "DFFFFFFF00003", "notes", "yyyyyyyyyyyyy"};
  for (const auto& name : kept) WriteWhole(MsgdDir() + "/" + name, "x");
  for (const char* orphan : {"DFFFFFFF00004", "DFFFFFFF00005"}) WriteWhole(MsgdDir() + "/" + orphan, "x");
  queue_.Recover();
  EXPECT_EQ(FolderNames(MsgdDir()), kept);
}

// A queue a crash left with one file of each kind recovery reads: a
// deferred envelope, one in a held state, a split's source and journal, a
// held notification and its marked owner, and an orphan. Each read of one
// kind fails once (on open or on read, at its first or second read during
// recovery): nothing is moved aside, dropped or set aside for it; what it
// kept from recovery is made at a later pass, and the queue ends as a
// recovery without the fault leaves it, also after the next start.
TEST_F(QueueTest, AReadThatFailsOnceDuringRecoveryCostsNothing) {
  const auto make = [](const std::string& folder) {
    const std::string env = folder + "/env", msgd = folder + "/msgd";
    const auto envelope = [&](char state, const std::string& id, bool marked = false) {
      CEnvelope e;
      e.SetId(id, state);
      e.SetSender("s@x");
      e.SetDataFile("D" + id.substr(1));
      e.AddRecipient("r@" + id + ".test", {}, "");
      e.SetNotificationsQueued(marked);
      WriteWhole(msgd + "/D" + id.substr(1), "Subject: " + id + "\r\n\r\nbody\r\n");
      return e;
    };
    const auto put = [&](const std::string& name, CEnvelope e) { ASSERT_TRUE(e.WriteFile(env + "/" + name)); };
    put("5WWWWWWWWW0001", envelope('5', "WWWWWWWWW0001"));
    put("6SSSSSSSSS0001", envelope('6', "SSSSSSSSS0001"));
    put("2OOOOOOOOO0001", envelope('2', "OOOOOOOOO0001", true));
    put("^OOOOOOOOO0001HHHHHHHHH0001", envelope('3', "HHHHHHHHH0001"));
    put("4PPPPPPPPP0001", envelope('4', "PPPPPPPPP0001"));
    SplitJournal journal;
    journal.source_id = "PPPPPPPPP0001";
    journal.source_data_file = "DPPPPPPPP0001";
    for (const char* part : {"AAAAAAAAA0001", "BBBBBBBBB0001"}) {
      CEnvelope e = envelope('5', part);
      e.MarkStored();
      journal.envelope_texts.push_back(e.FileText());
      journal.stored.push_back(false);
    }
    WriteWhole(env + "/" + SplitJournalName(journal.source_id), FormatSplitJournal(journal));
    WriteWhole(msgd + "/DXXXXXXXX0001", "an orphan");
  };
  const auto files = [](const std::string& folder) {
    std::vector<std::string> names = FolderNames(folder + "/env");
    if (access((folder + "/corrupt").c_str(), F_OK) == 0) names.push_back("corrupt");
    for (const std::string& name : FolderNames(folder + "/msgd")) names.push_back("msgd/" + name);
    return names;
  };
  std::vector<std::string> expected;
  {
    TempFolder control;
    CQueue queue;
    ASSERT_TRUE(queue.Open(control.path()));
    make(control.path());
    queue.Recover();
    expected = files(control.path());
  }
  ASSERT_EQ(std::count(expected.begin(), expected.end(), "msgd/DXXXXXXXX0001"), 0);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), "5SSSSSSSSS0001"), 1);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), "3HHHHHHHHH0001"), 1);
  for (const char* files_of : {"5W*", "6S*", "2O*", "^*", "4P*", "=*"}) {
    for (const unsigned call : {kFaultOpen, kFaultRead}) {
      for (const long skip : {0L, 1L}) {
        SCOPED_TRACE(std::string(files_of) + (call == kFaultOpen ? " open" : " read") + " skip " +
                     std::to_string(skip));
        TempFolder folder;
        {
          CQueue queue;
          ASSERT_TRUE(queue.Open(folder.path()));
          make(folder.path());
          const std::vector<std::string> before = FolderNames(folder.path() + "/msgd");
          {
            FileFaults faults(call, folder.path() + "/env/" + files_of, EIO, skip, 1);
            queue.Recover();
          }
          // Every data file but the orphan is still where it was.
          EXPECT_EQ(access((folder.path() + "/corrupt").c_str(), F_OK), -1);
          for (const std::string& name : before) {
            if (name == "DXXXXXXXX0001") continue;
            EXPECT_EQ(access((folder.path() + "/msgd/" + name).c_str(), F_OK), 0) << name;
          }
          clock_.AdvanceMs(kRecoveryRetryMs);
          queue.Tidy();
          EXPECT_EQ(files(folder.path()), expected);
        }
        CQueue next;
        ASSERT_TRUE(next.Open(folder.path()));
        next.Recover();
        EXPECT_EQ(files(folder.path()), expected);
      }
    }
  }
}

// The data file of a finished envelope goes only after a flush of the
// envelope folder that makes the envelope file's removal last: the next
// store's, one that Tidy makes once it waited a while, or one made at once
// when the queue is empty.
TEST_F(QueueTest, DataOfAFinishedEnvelopeGoesAfterTheNextFolderFlush) {
  auto a = NewEnvelope();
  auto b = NewEnvelope();
  ASSERT_TRUE(MoveByStep(queue_, *a, esToSend));
  ASSERT_TRUE(MoveByStep(queue_, *b, esToSend));
  const auto data_of = [&](const CEnvelope& e) { return MsgdDir() + "/" + e.GetDataFile(); };

  ASSERT_TRUE(MoveByStep(queue_, *b, esFinished));
  EXPECT_EQ(FolderNames(EnvDir()), std::vector<std::string>{std::string(1, esToSend) + a->GetId()});
  EXPECT_EQ(ReadWhole(data_of(*b)), "Subject: x\r\n\r\nhello\r\n");
  auto c = NewEnvelope();
  ASSERT_TRUE(MoveByStep(queue_, *c, esToCheck));
  // Released by the store's flush; removed by the next Tidy or Finish, not
  // by the store, which is in a hurry to answer.
  EXPECT_EQ(access(data_of(*b).c_str(), F_OK), 0);
  queue_.Tidy();
  EXPECT_NE(access(data_of(*b).c_str(), F_OK), 0);

  ASSERT_TRUE(MoveByStep(queue_, *c, esFinished));
  queue_.Tidy();
  EXPECT_EQ(access(data_of(*c).c_str(), F_OK), 0);
  clock_.AdvanceMs(200);
  queue_.Tidy();
  EXPECT_NE(access(data_of(*c).c_str(), F_OK), 0);

  ASSERT_TRUE(MoveByStep(queue_, *a, esFinished));
  EXPECT_TRUE(FolderNames(EnvDir()).empty());
  EXPECT_TRUE(FolderNames(MsgdDir()).empty());
}

// Files removed from the queue are kept, emptied (a data file) or unlisted
// (an envelope file), and new files take their inodes; an empty queue keeps
// none, and recovery removes those a crash left.
TEST_F(QueueTest, NewFilesTakeTheInodesOfRemovedOnes) {
  queue_.KeepSpareFiles(4);
  const auto inode = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto kept = NewEnvelope();
  ASSERT_TRUE(MoveByStep(queue_, *kept, esToSend));
  auto gone = NewEnvelope("the gone message");
  ASSERT_TRUE(MoveByStep(queue_, *gone, esToSend));
  const std::string waiting(1, esToSend);
  const ino_t gone_envelope = inode(EnvDir() + "/" + waiting + gone->GetId());
  const ino_t gone_data = inode(MsgdDir() + "/" + gone->GetDataFile());
  ASSERT_TRUE(MoveByStep(queue_, *gone, esFinished));
  for (const std::string& name : FolderNames(EnvDir())) {
    EXPECT_TRUE(name == waiting + kept->GetId() || name.starts_with("~s")) << name;
  }

  auto next = NewEnvelope();
  ASSERT_TRUE(MoveByStep(queue_, *next, esToSend));
  queue_.Tidy();
  EXPECT_EQ(inode(EnvDir() + "/" + waiting + next->GetId()), gone_envelope);
  // The store's flush let the gone data file go: emptied, as a spare.
  EXPECT_NE(access((MsgdDir() + "/" + gone->GetDataFile()).c_str(), F_OK), 0);
  for (const std::string& name : FolderNames(MsgdDir())) {
    if (name.starts_with("~s")) {
      EXPECT_EQ(ReadWhole(MsgdDir() + "/" + name), "") << name;
    }
  }
  auto last = NewEnvelope("the last message");
  EXPECT_EQ(inode(MsgdDir() + "/" + last->GetDataFile()), gone_data);
  EXPECT_EQ(ReadWhole(MsgdDir() + "/" + last->GetDataFile()), "the last message");
  ASSERT_TRUE(MoveByStep(queue_, *last, esToSend));

  for (auto* e : {kept.get(), next.get(), last.get()}) ASSERT_TRUE(MoveByStep(queue_, *e, esFinished));
  EXPECT_TRUE(FolderNames(EnvDir()).empty());
  EXPECT_TRUE(FolderNames(MsgdDir()).empty());

  WriteWhole(EnvDir() + "/~s17", "N5\n");
  WriteWhole(MsgdDir() + "/~s18", "");
  queue_.Recover();
  EXPECT_TRUE(FolderNames(EnvDir()).empty());
  EXPECT_TRUE(FolderNames(MsgdDir()).empty());
}

// A store that fails leaves no work file behind, also when it took a kept
// spare for its work name; a spare whose removal fails stays kept and goes
// at a later pass instead of staying in the folder until the next start.
TEST_F(QueueTest, NoWorkFileOutlivesAFailedStoreOrRemoval) {
  queue_.KeepSpareFiles(4);
  auto kept = NewEnvelope();
  ASSERT_TRUE(queue_.Store(*kept, esToSend));
  for (const unsigned calls : {unsigned{kFaultOpenWrite}, unsigned{kFaultWrite}, unsigned{kFaultSync}}) {
    SCOPED_TRACE(calls);
    auto done = NewEnvelope();
    ASSERT_TRUE(queue_.Store(*done, esToSend));
    ASSERT_TRUE(queue_.Finish(*done));
    ASSERT_EQ(WorkFiles().size(), 1u);  // its envelope file, kept as a spare
    auto e = NewEnvelope();
    {
      FileFaults faults(calls, EnvDir() + "/~*", EMFILE);
      EXPECT_FALSE(queue_.Store(*e, esToCheck));
      EXPECT_GT(faults.Failed(), 0);
    }
    EXPECT_EQ(WorkFiles(), std::vector<std::string>{});
    EXPECT_TRUE(queue_.Drop(*e));
  }
  auto done = NewEnvelope();
  ASSERT_TRUE(queue_.Store(*done, esToSend));
  ASSERT_TRUE(queue_.Finish(*done));
  {
    // The queue is empty now: every spare goes, and this one cannot.
    FileFaults faults(kFaultRemove, EnvDir() + "/~*", EIO);
    ASSERT_TRUE(queue_.Finish(*kept));
    EXPECT_GT(faults.Failed(), 0);
    EXPECT_EQ(WorkFiles().size(), 2u);  // the spares of both envelope files
  }
  queue_.Tidy();
  EXPECT_TRUE(FolderNames(EnvDir()).empty());
  EXPECT_TRUE(FolderNames(MsgdDir()).empty());
}

// A first store that fails where its work file cannot be removed either
// keeps that file in mind: the next tidying removes it once it can, and the
// envelope is stored then as if nothing had happened.
TEST_F(QueueTest, AWorkFileThatCannotBeRemovedGoesAtTheNextTidying) {
  // The queue is not empty, so that it keeps spares.
  auto kept = NewEnvelope();
  ASSERT_TRUE(queue_.Store(*kept, esToSend));
  // The work file is a new one under the envelope's id first, then a spare.
  for (const bool spare : {false, true}) {
    queue_.KeepSpareFiles(spare ? 4 : 0);
    for (const unsigned calls : {unsigned{kFaultWrite}, unsigned{kFaultSync}, unsigned{kFaultRename}}) {
      SCOPED_TRACE(std::to_string(calls) + (spare ? " on a spare" : " on a new file"));
      if (spare) {
        auto done = NewEnvelope();
        ASSERT_TRUE(queue_.Store(*done, esToSend));
        ASSERT_TRUE(queue_.Finish(*done));
        ASSERT_EQ(WorkFiles().size(), 1u);
      }
      auto e = NewEnvelope();
      {
        FileFaults faults(calls | kFaultRemove, EnvDir() + "/~*", EIO);
        EXPECT_FALSE(queue_.Store(*e, esToCheck));
        EXPECT_GT(faults.Failed(), 1);
      }
      const std::vector<std::string> left = WorkFiles();
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0][1] == 's', spare) << left[0];
      queue_.Tidy();
      EXPECT_EQ(WorkFiles(), std::vector<std::string>{});
      EXPECT_TRUE(queue_.Store(*e, esToCheck));
      EXPECT_TRUE(queue_.Drop(*e));
      queue_.Tidy();
    }
  }
}

TEST_F(QueueTest, TryLockIsRecursiveAndExclusive) {
  ASSERT_TRUE(queue_.TryLock());
  EXPECT_TRUE(queue_.TryLock());
  bool other = true;
  std::thread([&] { other = queue_.TryLock(); }).join();
  EXPECT_FALSE(other);
  // A manager holding the lock may change states during its pass.
  auto e = NewEnvelope();
  EXPECT_TRUE(MoveByStep(queue_, *e, esToCheck));
  EXPECT_TRUE(queue_.Unlock());
  EXPECT_TRUE(queue_.Unlock());
  std::thread([&] {
    other = queue_.TryLock();
    if (other) queue_.Unlock();
  }).join();
  EXPECT_TRUE(other);
}
}  // namespace
