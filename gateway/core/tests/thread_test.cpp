// The thread layer: one thread per object, copied arguments, escaping
// exceptions, per-thread words, detaching and fork.
#include "gateway/core/thread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace {
// Starts threads on small entry functions and judges them by the pointer join returns, by flags
// the entries set and by captured standard error. Entries are plain functions or lambdas without
// captures, so values reach them through the argument or through static variables. The count in
// g_runs is shared, and each test that checks it first sets it to zero.
std::atomic<int> g_runs{0};

void* CountRun(void* argument) {
  ++g_runs;
  return argument;
}

void* Throws(void*) { throw std::runtime_error("entry failed"); }
void* ThrowsInt(void*) { throw 11; }

void* ReadCopy(void* argument) {
  // The number travels back inside the pointer itself, so no memory has to outlive the thread;
  // AsInt undoes the cast.
  return reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<const int64_t*>(argument)));
}

intptr_t AsInt(void* result) { return reinterpret_cast<intptr_t>(result); }
}  // namespace

TEST(ThreadLibrary, CreateTwiceStartsOneThread) {
  g_runs = 0;
  Thread thread(0);
  int value = 0;
  thread.create(CountRun, &value, 0);
  // Ignored, because the object already has a thread: the count below stays at 1.
  thread.create(CountRun, &value, 0);
  // With size 0 the pointer itself is handed over, so the entry returns the address of `value`.
  EXPECT_EQ(thread.join(), &value);
  EXPECT_EQ(g_runs, 1);
  EXPECT_FALSE(thread.has_id());
  EXPECT_EQ(thread.join(), nullptr);  // a second join does nothing
}

TEST(ThreadLibrary, LargeArgumentIsCopied) {
  int64_t value = 4242;
  // The size asks for a copy. With 0 the entry would get the address of `value` and race with the
  // write below.
  Thread thread(ReadCopy, &value, sizeof value);
  value = 0;  // the thread reads its own copy (it may have run already)
  EXPECT_EQ(AsInt(thread.join()), 4242);
}

TEST(ThreadLibrary, EscapingExceptionsAreReportedAndGiveMinusOne) {
  struct Case {
    Thread::Entry entry;
    // A thrown int is reported as a signal number, hence the 11 in the second text.
    const char* text;
  } cases[] = {{Throws, "entry failed\n"}, {ThrowsInt, "\n--- Thread: signal 11 detected ---\n"}};
  for (const Case& c : cases) {
    // Starts before the thread is made, since the constructor runs it at once; the output is read
    // only after the join.
    testing::internal::CaptureStderr();
    Thread thread(c.entry, nullptr, 0);
    EXPECT_EQ(AsInt(thread.join()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
  }
}

TEST(ThreadLibrary, SuspendAndResumeRules) {
  Thread idle(0);
  // Without a thread each of these calls returns -1 instead of throwing.
  EXPECT_EQ(idle.resume(), -1);
  EXPECT_EQ(idle.suspend(), -1);
  EXPECT_EQ(idle.kill(0), -1);

  // Static, so that the lambda can reach it without a capture and still convert to a plain
  // function pointer.
  static std::atomic<bool> resumed_seen{false};
  resumed_seen = false;
  Thread sleeper(
      [](void*) -> void* {
        Thread::self()->suspend();
        resumed_seen = true;
        return nullptr;
      },
      nullptr, 0);
  // A thread may suspend only itself; a call from another thread throws.
  EXPECT_THROW(sleeper.suspend(), std::domain_error);
  while (sleeper.resume() != 0) usleep(1000);  // succeeds once the thread is suspended
  // Reached only after a resume that succeeded. An earlier resume fails and is repeated, so the
  // wake-up cannot be lost.
  sleeper.join();
  EXPECT_TRUE(resumed_seen);
}

TEST(ThreadLibrary, RunningThreadKnowsItself) {
  static std::atomic<bool> is_self{false};
  Thread thread(
      [](void*) -> void* {
        is_self = Thread::self() && Thread::self()->is_self();
        return nullptr;
      },
      nullptr, 0);
  thread.join();
  EXPECT_TRUE(is_self);
  EXPECT_FALSE(thread.is_self());
}

TEST(ThreadLibrary, WordSlotsArePerThreadAndGrow) {
  // Eight beyond the next index, so that the slot table has to grow.
  const unsigned slot = Thread::next_word_index() + 8;
  *Thread::word_slot(slot) = 77;
  // Starts at 1, so that the 0 expected below can only come from the new thread's own slot.
  static std::atomic<uintptr_t> seen{1};
  static unsigned s_slot;
  s_slot = slot;
  Thread thread(
      [](void*) -> void* {
        seen = *Thread::word_slot(s_slot);
        return nullptr;
      },
      nullptr, 0);
  thread.join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(*Thread::word_slot(slot), 77u);
  Thread::free_words();
}

TEST(ThreadLibrary, DetachedThreadForgetsItsId) {
  g_runs = 0;
  Thread thread(CountRun, nullptr, 0, Thread::kDetached);
  // A detached thread cannot be joined, so its end is polled for, up to 5000 times 1 ms.
  for (int i = 0; i < 5000 && thread.has_id(); ++i) usleep(1000);
  EXPECT_FALSE(thread.has_id());
  EXPECT_EQ(thread.join(), nullptr);
  EXPECT_EQ(g_runs, 1);
}

TEST(ThreadLibrary, ForkThrowsInTheParent) {
  int child = 0;
  try {
    // Only the child gets here, as the parent leaves fork_process by the exception that carries
    // the child's pid.
    Thread::fork_process();
    _exit(7);  // the child
  } catch (const __impl::fork_in_parent& e) {
    child = e.pid;
    EXPECT_STREQ(e.what(), "class fork_in_parent");
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ThreadLibrary, SleepUntilAPassedTimeReturnsNow) {
  TimeValue remaining;
  // One second after the epoch is long past, so the call returns at once and leaves the current
  // time in `remaining`.
  EXPECT_EQ(Thread::sleep_until(TimeValue{1, 0}, &remaining), 0);
  EXPECT_GT(remaining.sec, 1);
  EXPECT_EQ(Thread::sleep_for(TimeValue{0, 1000}, &remaining), 0);
  // A sleep that ran its full length leaves nothing over.
  EXPECT_EQ(remaining, TimeValue{});
}
