#pragma once
// The fixture of the split tests: a real queue folder, sources held in
// esSpliting as the split manager hands them over, and what each state
// holds.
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
#include "common/testing/temp_folder.h"
#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/split/split_backoff.h"
#include "gateway/split/split_task.h"
#include "gateway/split/unfinished_splits.h"
#include "gateway/core/failure_run_log.h"
#include "gateway/core/log.h"
#include "gateway/core/log_queue.h"
#include "gateway/queue/durable_file.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/split_journal.h"
#include "gateway/queue/tests/queue_test_support.h"

class SplitFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(queue_.Open(scratch_.path())); }

  std::string Env() const { return scratch_.path() + "/env"; }
  std::string Msgd() const { return scratch_.path() + "/msgd"; }

  // A stored source in esSpliting (as the split manager hands it over).
  std::unique_ptr<CEnvelope> Source(const std::vector<std::string>& recipients, bool with_data = true) {
    auto e = queue_.CreateEnvelope();
    std::string path, name;
    const int fd = queue_.CreateDataFile(path, name);
    EXPECT_GE(fd, 0);
    const std::string body = "Subject: x\r\n\r\nbody\r\n";
    EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    if (!with_data) unlink(path.c_str());
    e->SetDataFile(name);
    e->SetSender("s@origin");
    e->SetClientAddress("10.0.0.1");
    for (const auto& r : recipients) e->AddRecipient(r, {}, "");
    EXPECT_TRUE(MoveByStep(queue_, *e, esReadyToSplit));
    EXPECT_TRUE(MoveByStep(queue_, *e, esSpliting));
    return e;
  }

  SplitSettings Settings() { return SplitSettings{&queue_, &failures_, &unfinished_, {}}; }

  // Recipient lists of the envelopes in a state, each list in envelope order.
  std::multiset<std::vector<std::string>> InState(char state) {
    std::multiset<std::vector<std::string>> result;
    for (const auto& name : FolderNames(Env())) {
      if (name[0] != state) continue;
      CEnvelope e;
      EXPECT_TRUE(e.ReadFile(Env() + "/" + name));
      EXPECT_EQ(ReadWhole(Msgd() + "/" + e.GetDataFile()), "Subject: x\r\n\r\nbody\r\n") << name;
      EXPECT_EQ(e.GetSender(), "s@origin");
      result.insert(e.GetRecipientAddresses());
    }
    return result;
  }

  TempFolder scratch_;
  CQueue queue_;
  SplitBackoff backoff_;
  FailureRunLog failures_{kLogError, kLogChannelSession};
  UnfinishedSplits unfinished_;
};
