// Shared folder flushes: who runs a flush, who shares it, and what a failed
// one does to those who waited for it.
#include "gateway/queue/shared_flush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono_literals;

// One flush held running while callers arrive, so that they must share the
// next one. Every call and every run takes ticks of one counter, so that a
// test can tell whether a run began after a call and ended before its
// return.
class HeldFlush {
 public:
  struct Call {
    int entered = 0;
    int returned = 0;
    bool result = false;
  };

  HeldFlush() {
    leader_ = std::thread([this] { flush_.Run(Recorded(true, true)); });
    while (!leader_running_) std::this_thread::sleep_for(1ms);
  }

  // Starts `count` callers whose own runs answer `ok`, waits until all of
  // them are inside Run, lets the held run end and waits for everyone.
  std::vector<Call> CallAndRelease(int count, bool ok) {
    std::vector<Call> calls(count);
    std::vector<std::thread> callers;
    std::atomic<int> entered{0};
    for (Call& call : calls) {
      callers.emplace_back([&, ok] {
        call.entered = ++clock_;
        ++entered;
        call.result = flush_.Run(Recorded(false, ok));
        call.returned = ++clock_;
      });
    }
    while (entered < count) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // all of them wait inside Run by now
    release_.set_value();
    leader_.join();
    for (std::thread& caller : callers) caller.join();
    return calls;
  }

  bool Covered(const Call& call) {
    std::lock_guard guard(lock_);
    for (const auto& [began, ended] : runs_) {
      if (began > call.entered && ended < call.returned) return true;
    }
    return false;
  }
  size_t Runs() {
    std::lock_guard guard(lock_);
    return runs_.size();
  }

 private:
  std::function<bool()> Recorded(bool hold, bool ok) {
    return [this, hold, ok] {
      const int began = ++clock_;
      if (hold) {
        leader_running_ = true;
        released_.wait();
      }
      const int ended = ++clock_;
      std::lock_guard guard(lock_);
      runs_.emplace_back(began, ended);
      return ok;
    };
  }

  SharedFlush flush_;
  std::atomic<int> clock_{0};
  std::atomic<bool> leader_running_{false};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread leader_;
  std::mutex lock_;
  std::vector<std::pair<int, int>> runs_;  // (began, ended)
};

TEST(SharedFlush, ACallerAloneRunsItsOwnFlushEachTime) {
  SharedFlush flush;
  int runs = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(flush.Run([&] { return ++runs > 0; }));
  EXPECT_EQ(runs, 3);
}

// Callers that arrive while a flush runs may have changed the folder after
// it began: they share the next run, never the one in progress.
TEST(SharedFlush, CallersArrivingDuringARunShareTheNextOne) {
  HeldFlush held;
  for (const HeldFlush::Call& call : held.CallAndRelease(6, true)) {
    EXPECT_TRUE(call.result);
    EXPECT_TRUE(held.Covered(call));
  }
  // The held run and one shared by the six (a caller slowed down past the
  // wait above may still run one of its own).
  EXPECT_LE(held.Runs(), 3u);
}

TEST(SharedFlush, ASharedRunThatFailsFailsEveryoneWhoWaitedForIt) {
  HeldFlush held;
  for (const HeldFlush::Call& call : held.CallAndRelease(4, false)) {
    EXPECT_FALSE(call.result);
    EXPECT_TRUE(held.Covered(call));
  }
}

TEST(SharedFlush, AFailedRunFailsItsCallerAndTheNextRunStandsAlone) {
  SharedFlush flush;
  EXPECT_FALSE(flush.Run([] { return false; }));
  EXPECT_TRUE(flush.Run([] { return true; }));
  EXPECT_FALSE(flush.Run([]() -> bool { throw std::runtime_error("disk gone"); }));
  EXPECT_TRUE(flush.Run([] { return true; }));
}

// A change made before its flush is needed is served by any run begun
// after its ticket, also one that ended long ago; a run begun before the
// ticket serves it never, and a failed one after it fails it.
TEST(SharedFlush, ATicketIsServedByARunBegunAfterIt) {
  SharedFlush flush;
  int runs = 0;
  const auto counted = [&](bool ok) {
    return [&runs, ok] {
      ++runs;
      return ok;
    };
  };
  EXPECT_TRUE(flush.Run(counted(true)));
  const uint64_t before_run = flush.Ticket();
  EXPECT_TRUE(flush.Run(counted(true)));
  const uint64_t after_runs = flush.Ticket();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(flush.RunAfter(before_run, counted(true)));
  EXPECT_EQ(runs, 2);  // served by the second run
  EXPECT_TRUE(flush.RunAfter(after_runs, counted(true)));
  EXPECT_EQ(runs, 3);  // no run had begun since: one of its own

  const uint64_t before_failure = flush.Ticket();
  EXPECT_FALSE(flush.Run(counted(false)));
  EXPECT_TRUE(flush.Run(counted(true)));
  EXPECT_FALSE(flush.RunAfter(before_failure, counted(true)));
  EXPECT_EQ(runs, 5);
}

TEST(SharedFlushes, OneFlushPerFolder) {
  SharedFlushes flushes;
  EXPECT_EQ(&flushes.For("/q/env"), &flushes.For("/q/env"));
  EXPECT_NE(&flushes.For("/q/env"), &flushes.For("/q/msgd"));
}
}  // namespace
