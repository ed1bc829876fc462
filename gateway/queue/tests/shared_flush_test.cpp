#include "gateway/queue/shared_flush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono_literals;

// Every call and every run takes ticks of one counter, so that the test can
// tell whether a run began after a call and ended before its return.
struct Ledger {
  std::atomic<int> clock{0};
  std::mutex lock;
  std::vector<std::pair<int, int>> runs;  // (began, ended)

  bool Covered(int entered, int returned) {
    std::lock_guard guard(lock);
    for (const auto& [began, ended] : runs) {
      if (began > entered && ended < returned) return true;
    }
    return false;
  }
  size_t Runs() {
    std::lock_guard guard(lock);
    return runs.size();
  }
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
  SharedFlush flush;
  Ledger ledger;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto recorded = [&](bool hold) {
    return [&, hold] {
      const int began = ++ledger.clock;
      if (hold) released.wait();
      const int ended = ++ledger.clock;
      std::lock_guard guard(ledger.lock);
      ledger.runs.emplace_back(began, ended);
      return true;
    };
  };
  std::atomic<bool> leader_running{false};
  std::thread leader([&] {
    flush.Run([&] {
      leader_running = true;
      return recorded(true)();
    });
  });
  while (!leader_running) std::this_thread::sleep_for(1ms);

  constexpr int kCallers = 6;
  std::atomic<int> entered_count{0};
  std::vector<std::pair<int, int>> calls(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      calls[i].first = ++ledger.clock;
      ++entered_count;
      EXPECT_TRUE(flush.Run(recorded(false)));
      calls[i].second = ++ledger.clock;
    });
  }
  while (entered_count < kCallers) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // all of them wait inside Run by now
  release.set_value();
  leader.join();
  for (std::thread& caller : callers) caller.join();

  for (const auto& [entered, returned] : calls) EXPECT_TRUE(ledger.Covered(entered, returned));
  EXPECT_EQ(ledger.Runs(), 2u);
}

TEST(SharedFlush, AFailedRunFailsItsSharersAndTheNextRunStandsAlone) {
  SharedFlush flush;
  EXPECT_FALSE(flush.Run([] { return false; }));
  EXPECT_TRUE(flush.Run([] { return true; }));
  EXPECT_FALSE(flush.Run([]() -> bool { throw std::runtime_error("disk gone"); }));
  EXPECT_TRUE(flush.Run([] { return true; }));
}

TEST(SharedFlushes, OneFlushPerFolder) {
  SharedFlushes flushes;
  EXPECT_EQ(&flushes.For("/q/env"), &flushes.For("/q/env"));
  EXPECT_NE(&flushes.For("/q/env"), &flushes.For("/q/msgd"));
}
}  // namespace
