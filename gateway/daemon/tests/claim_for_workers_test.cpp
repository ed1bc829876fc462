// Hand-over of scanned envelopes to idle workers, when a claim fails after
// its commit.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gateway/daemon/claim_for_workers.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/tests/queue_test_support.h"

namespace {

struct FakeWorker {
  void SetStatus(const std::string& text) { status = text; }
  void AssignEnvelope(std::unique_ptr<CEnvelope> e) { envelope = std::move(e); }
  std::string status;
  std::unique_ptr<CEnvelope> envelope;
};

struct FakePool {
  FakeWorker* FindIdle() {
    for (auto& w : workers) {
      if (w.status.empty()) return &w;
    }
    return nullptr;
  }
  std::vector<FakeWorker> workers = std::vector<FakeWorker>(1);
};

// The folder flush after the commit of a claim that writes a new text fails:
// the envelope already bears the working state's name, so no later pass
// finds it in esToCheck. Its worker must take it, or it stays stranded until a
// restart.
TEST(ClaimForIdleWorkersTest, AClaimThatFailedAfterItsCommitGoesToItsWorker) {
  TempFolder scratch;
  CQueue queue;
  ASSERT_TRUE(queue.Open(scratch.path()));
  auto e = queue.CreateEnvelope();
  e->AddRecipient("r@y", {}, "");
  queue.NewDataWriter().CommitTo(*e);
  ASSERT_TRUE(MoveByStep(queue, *e, esToCheck));
  std::vector<CEnvelope> list;
  ASSERT_TRUE(queue.Scan(esToCheck, 10, list));
  ASSERT_EQ(list.size(), 1u);
  list[0].SetRetryInfo(1, 2, 3, "changed in memory");  // not a bare rename

  FakePool pool;
  size_t handed = 0;
  {
    FailedCommitSync fault(scratch.path() + "/env");
    EXPECT_TRUE(ClaimForIdleWorkers(pool, queue, list, esChecking, "%s", handed));
  }
  EXPECT_EQ(FolderNames(scratch.path() + "/env"), std::vector<std::string>{std::string(1, esChecking) + e->GetId()});
  EXPECT_EQ(handed, 1u);
  ASSERT_NE(pool.workers[0].envelope, nullptr);
  EXPECT_EQ(pool.workers[0].envelope->GetState(), esChecking);
  EXPECT_EQ(pool.workers[0].status, "Work!");
}

}  // namespace
