// The worker pool: its size limits, workers that fail or end and are
// replaced, idle workers by status, and stopping all.
#include "gateway/core/work_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {
// What a test worker is made from: its first status and how it starts.
struct WorkerSpec {
  // Run() publishes this text as the worker's status, which the pool searches by key; an empty one
  // marks the worker idle.
  std::string status;
  // Anything but 0 makes Run() report that code and return at once.
  int ready_code = 0;
};

// Counts TestWorker objects from constructor to destructor, so tests can tell a destroyed worker
// from one that merely stopped.
std::atomic<int> g_alive{0};

class TestWorker : public CWorkTask {
 public:
  explicit TestWorker(const WorkerSpec& spec) : spec_(spec) { ++g_alive; }
  // Joining here, before the members are destroyed, matters because Run() reads spec_ and end_ on
  // the worker's own thread.
  ~TestWorker() override {
    Join();
    --g_alive;
  }
  int Run() override {
    // The status is set before SetReady, so a worker that has reported ready can already be found
    // by its key.
    SetStatus(spec_.status);
    SetReady(spec_.ready_code);
    if (spec_.ready_code != 0) return 0;
    while (!WaitStop(5) && !end_) {
    }
    return 0;
  }
  // Makes the thread end on its own, as an unexpected end would.
  void End() {
    // Waits until the thread is no longer running, so callers can check the pool's view of an
    // ended worker straight away.
    end_ = true;
    while (IsRunning()) std::this_thread::yield();
  }

 private:
  WorkerSpec spec_;
  std::atomic<bool> end_{false};
};

class PoolTest : public ::testing::Test {
 protected:
  void TearDown() override {
    pool_.StopAll();
    EXPECT_EQ(g_alive, 0);
  }
  CWorkThreadPool<TestWorker> pool_;
};

TEST_F(PoolTest, SizeLimitsAddAndFillTopsUp) {
  // A pool whose size was never set accepts no worker, while Fill succeeds because there is
  // nothing to add.
  EXPECT_FALSE(pool_.AddTask(WorkerSpec{}));
  EXPECT_TRUE(pool_.Fill(WorkerSpec{}));
  EXPECT_EQ(pool_.CountAlive(), 0u);

  pool_.SetSize(3);
  EXPECT_TRUE(pool_.AddTask(WorkerSpec{"busy"}));
  EXPECT_TRUE(pool_.Fill(WorkerSpec{}));
  EXPECT_EQ(pool_.CountAlive(), 3u);
  EXPECT_FALSE(pool_.AddTask(WorkerSpec{}));
}

TEST_F(PoolTest, WorkerReportingAnErrorIsNotKept) {
  pool_.SetSize(2);
  EXPECT_FALSE(pool_.AddTask(WorkerSpec{"", 7}));
  EXPECT_EQ(pool_.CountAlive(), 0u);
}

TEST_F(PoolTest, KeysCompareExactlyAndIdleIsTheFirstEmptyStatus) {
  pool_.SetSize(4);
  // The statuses differ by one more digit or a trailing space, so a prefix match or a trimmed
  // comparison would give counts above 1.
  for (const char* status : {"10.0.0.1", "10.0.0.10", "10.0.0.1 ", ""}) ASSERT_TRUE(pool_.AddTask(WorkerSpec{status}));
  EXPECT_EQ(pool_.CountByKey("10.0.0.1"), 1u);
  EXPECT_EQ(pool_.CountByKey("10.0.0.10"), 1u);
  EXPECT_EQ(pool_.CountByKey("10.0.0.2"), 0u);
  std::vector<TestWorker*> found;
  pool_.FindByKey("10.0.0.1 ", found);
  ASSERT_EQ(found.size(), 1u);
  std::string status;
  found[0]->GetStatus(status);
  EXPECT_EQ(status, "10.0.0.1 ");
  TestWorker* idle = pool_.FindIdle();
  ASSERT_NE(idle, nullptr);
  idle->GetStatus(status);
  EXPECT_EQ(status, "");
}

TEST_F(PoolTest, EndedWorkerCountsUntilCollectedAndIsReplaced) {
  pool_.SetSize(3);
  ASSERT_TRUE(pool_.Fill(WorkerSpec{}));
  std::vector<TestWorker*> all;
  pool_.FindByKey("", all);
  ASSERT_EQ(all.size(), 3u);
  for (TestWorker* worker : all) worker->End();
  // Ended: never found, but still held.
  EXPECT_EQ(pool_.FindIdle(), nullptr);
  EXPECT_EQ(pool_.CountByKey(""), 0u);
  // All three places are still taken by ended workers, so adding fails until CollectFinished frees
  // them.
  EXPECT_FALSE(pool_.AddTask(WorkerSpec{}));

  EXPECT_EQ(pool_.CollectFinished(), 3u);
  EXPECT_EQ(pool_.CollectFinished(), 0u);
  EXPECT_EQ(pool_.CountAlive(), 0u);

  ASSERT_TRUE(pool_.Fill(WorkerSpec{}));
  pool_.FindIdle()->End();
  pool_.Replenish(WorkerSpec{});
  EXPECT_EQ(pool_.CountAlive(), 3u);
  // Ended workers are not found by key, so a count of 3 shows that the ended one was really
  // replaced.
  EXPECT_EQ(pool_.CountByKey(""), 3u);
}

TEST_F(PoolTest, StopAllEmptiesThePool) {
  pool_.SetSize(5);
  ASSERT_TRUE(pool_.Fill(WorkerSpec{"x"}));
  EXPECT_EQ(g_alive, 5);
  pool_.StopAll();
  EXPECT_EQ(pool_.CountAlive(), 0u);
  EXPECT_EQ(g_alive, 0);
}
}  // namespace
