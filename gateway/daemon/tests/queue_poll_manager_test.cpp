// The queue managers' pass loop: work that enters the state wakes the
// manager at once, also when the queue lock was busy at that moment. The
// paced wait is a minute here, so only a wake-up explains a prompt pass.
#include "gateway/daemon/queue_poll_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "gateway/core/clock.h"
#include "gateway/daemon/data_component.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/tests/queue_test_support.h"

namespace {
constexpr int kMinuteMs = 60000;

class RecordingManager : public QueuePollManager {
 public:
  explicit RecordingManager(CDataComponent* component, char state = esToCheck)
      : QueuePollManager(component, state, kMinuteMs) {}
  ~RecordingManager() override { Join(); }

  void ApplySettings() override {
    queue_ = GetDataComponent()->GetQueue();
    scan_count_ = 10;
    SetReady(0);
  }
  bool HandOver(std::vector<CEnvelope>& list) override {
    handed_ += static_cast<int>(list.size());
    list.clear();
    return true;
  }
  int Handed() const { return handed_; }

 private:
  std::atomic<int> handed_{0};
};

// True once the manager has handed `count` envelopes over, within 10 s.
bool HandsOver(const RecordingManager& manager, int count) {
  for (int i = 0; i < 1000 && manager.Handed() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return manager.Handed() >= count;
}

class QueuePollManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(component_.GetQueue()->Open(scratch_.path())); }

  // An envelope in `state`; in esToSend with its next attempt at `next`.
  void Store(char state = esToCheck, time_t next = 0) {
    CQueue& queue = *component_.GetQueue();
    auto envelope = queue.CreateEnvelope();
    envelope->AddRecipient("r@y", {}, "");
    queue.NewDataWriter().CommitTo(*envelope);
    // Put off now until next, as a failed attempt puts it off.
    envelope->SetRetryInfo(next, std::min(next, NowTime()), next, "");
    ASSERT_TRUE(MoveByStep(queue, *envelope, state));
  }

  TempFolder scratch_;
  CDataComponent component_;
};

TEST_F(QueuePollManagerTest, EnvelopeEnteringTheStateWakesTheManager) {
  RecordingManager manager(&component_);
  ASSERT_TRUE(manager.Start(false, 0));
  Store();
  EXPECT_TRUE(HandsOver(manager, 1));
  Store();  // and again, once the manager waits its paced time
  EXPECT_TRUE(HandsOver(manager, 3));
  manager.Stop();  // prompt, despite the minute's wait
}

TEST_F(QueuePollManagerTest, WokenManagerRetriesWhileTheQueueIsBusy) {
  RecordingManager manager(&component_);
  ASSERT_TRUE(manager.Start(false, 0));
  CQueue& queue = *component_.GetQueue();
  ASSERT_TRUE(queue.TryLock());
  Store();  // the wake-up comes while this thread holds the lock
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(manager.Handed(), 0);
  queue.Unlock();
  EXPECT_TRUE(HandsOver(manager, 1));
  manager.Stop();
}

// Idle delivery workers wake the Send manager again and again; with a
// backlog whose retries are not due, those wake-ups must not each read the
// whole backlog. An envelope entering the state is still scanned at once.
TEST_F(QueuePollManagerTest, IdleWakeupsDoNotRescanABacklogThatIsNotDue) {
  for (int i = 0; i < 20; ++i) Store(esToSend, NowTime() + 3600);
  RecordingManager manager(&component_, esToSend);
  CQueue& queue = *component_.GetQueue();
  queue.Wakeups().NotifyIdle(esToSend);
  ASSERT_TRUE(manager.Start(false, 0));
  for (int i = 0; i < 1000 && manager.Scans() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(manager.Scans(), 1u);
  for (int i = 0; i < 200; ++i) {
    queue.Wakeups().NotifyIdle(esToSend);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(manager.Scans(), 1u);
  EXPECT_EQ(manager.Handed(), 0);
  Store(esToSend, NowTime());  // due now: scanned and handed over at once
  EXPECT_TRUE(HandsOver(manager, 1));
  manager.Stop();
}

}  // namespace
