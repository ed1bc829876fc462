// Tasks and managers: readiness, stopping, a body that throws or ends
// without readiness, work-task status and manager settings.
#include "gateway/core/task.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "gateway/core/log_queue.h"

namespace {
// Reports `code` once up, then paces until stopped.
class LoopTask : public CTask {
 public:
  explicit LoopTask(int code) : code_(code) {}
  int Run() override {
    // Releases the owner waiting in Start; it comes before the loop, which ends only on a stop.
    SetReady(code_);
    // A code other than 0 stands for a failed start: the body ends by itself, with no stop
    // request.
    if (code_ != 0) return code_;
    while (!WaitStop(5)) ++passes;
    return 0;
  }
  // Atomic because the test polls it while the task's thread counts.
  std::atomic<int> passes{0};

 private:
  int code_;
};

// Throws before any SetReady, so only the base class can release a waiting owner.
class ThrowingTask : public CTask {
 public:
  int Run() override { throw std::runtime_error("boom"); }
};

class SilentTask : public CTask {
 public:
  int Run() override { return 0; }
};

// Nothing in this class calls ApplySettings; that is left to CManagerTask. Run only waits for the
// stop.
class CountingManager : public CManagerTask {
 public:
  CountingManager() : CManagerTask(nullptr) {}
  int Run() override {
    while (!WaitStop(5)) {
    }
    return 0;
  }
  void ApplySettings() override {
    ++applied;
    // Readiness is reported from here and not from Run, so an owner that waits for it knows the
    // settings have been applied.
    SetReady(0);
  }
  std::atomic<int> applied{0};
};

// Searches the whole queue for an exact text, since other records may lie before or after the
// wanted one.
bool QueueHolds(const std::string& text) {
  std::lock_guard guard(LogLock());
  for (const LogRecord& r : LogQueue())
    if (r.text == text) return true;
  return false;
}
}  // namespace

TEST(Task, StartWaitsForReadinessAndStopJoins) {
  for (int code : {0, 67}) {
    LoopTask task(code);
    // True for code 67 as well: the result tells that the task reported in, and GetError tells how
    // its start went.
    ASSERT_TRUE(task.Start(true, -1));
    EXPECT_EQ(task.GetError(), code);
    task.Stop();
    EXPECT_FALSE(task.IsRunning());
    task.Stop();  // a second stop does nothing harmful
  }
}

TEST(Task, RunningTaskStopsOnRequest) {
  LoopTask task(0);
  ASSERT_TRUE(task.Start(true, 10'000));
  EXPECT_TRUE(task.IsRunning());
  while (task.passes < 2) usleep(1000);
  task.Stop();
  EXPECT_FALSE(task.IsRunning());
  // Stop has already joined the thread, so there is no result left to fetch.
  EXPECT_EQ(task.Join(), nullptr);
}

TEST(Task, StartWithoutWaitingReturnsAtOnce) {
  LoopTask task(0);
  EXPECT_TRUE(task.Start(false, 0));
  // Start did not wait, so the error code means something only after this.
  EXPECT_TRUE(task.WaitReady(10'000));
  EXPECT_EQ(task.GetError(), 0);
  task.Stop();
}

TEST(Task, ThrowingBodyIsLoggedAndStillReportsReadiness) {
  ThrowingTask task;
  ASSERT_TRUE(task.Start(true, 10'000));
  EXPECT_NE(task.GetError(), 0);
  task.Stop();
  EXPECT_FALSE(task.IsRunning());
  EXPECT_TRUE(QueueHolds("Unhandled exception in the thread."));
  EXPECT_TRUE(QueueHolds("Start enter."));
  EXPECT_TRUE(QueueHolds("Stop leave."));
}

TEST(Task, BodyEndingWithoutReadinessDoesNotLeaveTheOwnerWaiting) {
  SilentTask task;
  ASSERT_TRUE(task.Start(true, -1));
  // A code of its own tells a body that ended silently from one that reported 0.
  EXPECT_EQ(task.GetError(), CTask::kEndedWithoutReady);
  task.Stop();
}

TEST(Task, WorkTaskStatus) {
  struct Worker : CWorkTask {
    int Run() override { return 0; }
  } task;
  std::string status;
  task.GetStatus(status);
  // The text before any SetStatus; the task need not be started to have a status.
  EXPECT_EQ(status, "--NRTS---");
  task.SetStatus("example.org");
  task.GetStatus(status);
  EXPECT_EQ(status, "example.org");
}

TEST(Task, ManagerAppliesSettingsFirstAndAfterEachChange) {
  CountingManager manager;
  ASSERT_TRUE(manager.Start(true, -1));
  EXPECT_EQ(manager.applied, 1);
  manager.NotifySettingsChanged();
  // The count of 2 below relies on NotifySettingsChanged withdrawing the first readiness;
  // otherwise this wait could return before the second ApplySettings.
  EXPECT_TRUE(manager.WaitReady(10'000));
  EXPECT_EQ(manager.applied, 2);
  manager.Stop();
  EXPECT_EQ(manager.applied, 2);
  EXPECT_EQ(manager.GetDataComponent(), nullptr);
}

TEST(Mutexes, RecursiveAndPlainInitialisation) {
  pthread_mutex_t recursive, plain;
  InitRecursiveMutex(&recursive);
  InitPlainMutex(&plain);
  pthread_mutex_lock(&recursive);
  EXPECT_EQ(pthread_mutex_trylock(&recursive), 0);  // the owner may lock it again
  // Two unlocks for the two locks held; one alone would leave the mutex locked when it is
  // destroyed.
  pthread_mutex_unlock(&recursive);
  pthread_mutex_unlock(&recursive);
  pthread_mutex_lock(&plain);
  // Tried rather than locked: a second lock by the owner of a plain mutex could hang the test.
  EXPECT_EQ(pthread_mutex_trylock(&plain), EBUSY);
  pthread_mutex_unlock(&plain);
  pthread_mutex_destroy(&recursive);
  pthread_mutex_destroy(&plain);
}
