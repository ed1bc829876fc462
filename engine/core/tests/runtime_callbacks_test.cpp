// Base code through the engine callbacks: file access, printf, the write
// limit, guest faults, budgets and interrupts, and nested module calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "engine/core/bases/base_object.h"
#include "engine/core/runtime/callbacks.h"
#include "engine/core/runtime/checksum.h"
#include "engine/core/runtime/exec_pages.h"
#include "engine/core/runtime/link_module.h"
#include "engine/core/runtime/module_file.h"
#include "engine/core/runtime/symbols.h"
#include "engine/core/tests/support/core_fixture.h"

namespace {

using testbase::Bytes;
using testbase::module_object;

// A module file over a descriptor it owns: what the callbacks reach, without
// the engine's file layer in between.
class FdModuleFile : public rt::ModuleFile {
 public:
  explicit FdModuleFile(int fd) : fd_(fd) {}
  ~FdModuleFile() override {
    if (fd_ >= 0) close(fd_);
  }
  FdModuleFile(const FdModuleFile&) = delete;
  FdModuleFile& operator=(const FdModuleFile&) = delete;
  int64_t read(void* buffer, uint32_t count) override { return ::read(fd_, buffer, count); }
  int64_t write(const void* buffer, uint32_t count) override { return ::write(fd_, buffer, count); }
  int64_t seek(int64_t offset, int origin) override {
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
    return whence < 0 ? -1 : lseek(fd_, offset, whence);
  }
  int64_t size() override {
    struct stat st;
    return fstat(fd_, &st) == 0 ? st.st_size : -1;
  }
  bool truncate(uint32_t length) override { return ftruncate(fd_, length) == 0; }

 private:
  int fd_;
};

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/engine_rt_XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    if (!content.empty()) {
      EXPECT_EQ(write(fd_, content.data(), content.size()), ssize_t(content.size()));
    }
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  // A module file over its own descriptor of this file.
  std::unique_ptr<rt::ModuleFile> open_rw() const {
    return std::make_unique<FdModuleFile>(open(path_.c_str(), O_RDWR | O_CLOEXEC));
  }
  std::string content_once() const {
    const Bytes bytes = testbase::read_file(path_);
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  int fd_ = -1;
  std::string path_;
};

class CallbackTest : public testbase::CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    core.exec_pages = std::make_unique<ExecPages>(*core.space);
    core.exec_pages->init(kExecReadWrite);
  }
  void TearDown() override {
    for (auto& module : modules) module_destroy(*module);
  }
  LinkModule& link(const std::string& name) {
    modules.push_back(std::make_unique<LinkModule>());
    module_init(*modules.back(), core);
    EXPECT_EQ(link_module(*modules.back(), module_object(name), core), 1) << name;
    return *modules.back();
  }
  void ready() { ASSERT_TRUE(core.exec_pages->protect(kExecReadExecute)); }
  guest::CallResult call(const char* symbol) { return core.space->call(core.symbols->find(symbol), {}); }
  uint32_t page_b(uint32_t offset) { return core.page.u32(page::kPageB + offset); }

  std::vector<std::unique_ptr<LinkModule>> modules;
};

TEST_F(CallbackTest, ModuleReadsWritesAndReportsThroughCallbacks) {
  const std::string content = "0123456789abcdef-tail-of-the-file-----------------------------";
  TempFile file(content);
  auto handle = file.open_rw();
  core.page.set_u32(page::kFileHandle, core.files.attach(handle.get()));
  std::strcpy(reinterpret_cast<char*>(core.page.data() + page::kFullName), "/scan/sample.bin");
  LinkModule& module = link("io_module");
  ready();

  EXPECT_EQ(call_module(module, core, 0), 7u);
  EXPECT_EQ(std::memcmp(core.page.data() + page::kPageA, content.data(), 16), 0);
  const uint32_t sum = record_checksum(reinterpret_cast<const uint8_t*>(content.data()), 16);
  EXPECT_EQ(page_b(0), sum);
  EXPECT_EQ(page_b(24), 16u) << "__Read count kept in a common block";
  char expected[128];
  std::snprintf(expected, sizeof expected, "len=16 sum=%08x name=/scan/sample.bin", sum);
  EXPECT_EQ(texts(257), std::vector<std::string>{expected});
  EXPECT_EQ(page_b(16), std::strlen(expected)) << "_Printf returns the length";
  EXPECT_EQ(page_b(20), 2u);
  EXPECT_EQ(file.content_once().substr(0x20, 2), "OK");
  EXPECT_EQ(page_b(8), core.page.u32(page::kPageA)) << "__S_Load gives back what __S_Save took";
  EXPECT_EQ(page_b(12), 4u);
  EXPECT_TRUE(core.work->save_stack.empty());

  const uint32_t block = page_b(4);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(core.work->new_blocks, std::vector<uint32_t>{block});
  core_end_top_level_scan(core);
  EXPECT_TRUE(core.work->new_blocks.empty());
  EXPECT_FALSE(core.heap->owns(block));
}

TEST_F(CallbackTest, FileCallbacksWithoutAFileFailSoftly) {
  LinkModule& module = link("io_module");
  ready();
  EXPECT_EQ(call_module(module, core, 0), 7u);
  EXPECT_EQ(page_b(24), 0u) << "__Read without a file reads nothing";
  EXPECT_EQ(page_b(20), 0u);
  EXPECT_NE(core.page.u32(page::kRFlags) & page::kRFlagIoFailed, 0u) << "a failed __Write sets 0x8000";
}

TEST_F(CallbackTest, SeekTruncateSecondFileCopySectorImageAndRotate) {
  TempFile current("0123456789ABCDEFGHIJ");
  TempFile second("abcdefghijklmnop");
  auto current_handle = current.open_rw();
  auto second_handle = second.open_rw();
  core.page.set_u32(page::kFileHandle, core.files.attach(current_handle.get()));
  core.page.set_u32(page::kSecondHandle, core.files.attach(second_handle.get()));
  core.work->set_stop_flag(1);
  LinkModule& module = link("misc_io");
  ready();
  call_module(module, core, 0);
  EXPECT_EQ(page_b(0), 15u) << "__LSeek from the end";
  EXPECT_EQ(page_b(4), 1u) << "__Ch_Size";
  EXPECT_EQ(page_b(8), 4u) << "__P_Read takes the count as 16 bits";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(core.page.data() + page::kPageA), 4), "defg");
  EXPECT_EQ(page_b(12), 0u) << "__Copy_P_File succeeded";
  EXPECT_EQ(current.content_once(), "abcdefghijklmnop");
  EXPECT_EQ(page_b(16), 0xAA55u) << "the built-in master boot record ends with 55 AA";
  EXPECT_EQ(page_b(20), 1u) << "__Rotate reports the stop flag";
  EXPECT_EQ(core.page.u32(page::kRFlags) & page::kRFlagIoFailed, 0u);
}

TEST_F(CallbackTest, PrintfCutsTheTextAt511Characters) {
  LinkModule& module = link("printf_long");
  ready();
  call_module(module, core, 0);
  ASSERT_EQ(count(257), 1u);
  EXPECT_EQ(texts(257)[0], std::string(511, 'x'));
}

TEST_F(CallbackTest, PrintfNegativeStarPrecisionIsOmittedAndWidthLeftJustifies) {
  LinkModule& module = link("printf_star");
  ready();
  call_module(module, core, 0);
  ASSERT_EQ(count(257), 1u);
  EXPECT_EQ(texts(257)[0], "[42|7   ]");
}

TEST_F(CallbackTest, VWriteStopsAtTheWriteLimit) {
  struct Case {
    int64_t limit;
    uint32_t first, second;
    int64_t limit_after;
    uint32_t stop;
    size_t file_size;
  };
  const Case cases[] = {
      {10, 10, 0, -1, 1, 10},    // the budget runs out exactly: exhausted, then stop
      {0, 10, 10, 0, 0, 20},     // no limit
      {100, 10, 10, 80, 0, 20},  // room left
  };
  LinkModule& module = link("vwrite_module");
  ready();
  for (const Case& c : cases) {
    TempFile out("");
    auto handle = out.open_rw();
    const uint32_t id = core.files.attach(handle.get());
    core.page.set_u32(page::kOutputHandle, id);
    core.work->set_write_limit(c.limit);
    core.work->set_stop_flag(0);
    call_module(module, core, 0);
    EXPECT_EQ(page_b(0), c.first) << c.limit;
    EXPECT_EQ(page_b(4), c.second) << c.limit;
    EXPECT_EQ(core.work->write_limit(), c.limit_after) << c.limit;
    EXPECT_EQ(core.work->stop_flag(), c.stop) << c.limit;
    EXPECT_EQ(out.content_once().size(), c.file_size) << c.limit;
    core.files.detach(id);
  }
}

TEST_F(CallbackTest, SavePagesNumbersEntriesDownwards) {
  link("faults");
  ready();
  int32_t entry = 7;
  std::vector<int32_t> during;
  core.hooks.exchange_entry_number = [&entry](int32_t value) {
    const int32_t old = entry;
    entry = value;
    return old;
  };
  answers[4113] = [&](const void* data) {
    EXPECT_EQ(data, core.page.data());
    during.push_back(entry);
    return 0;
  };
  ASSERT_TRUE(call("_save_pages_thrice").ok());
  ASSERT_EQ(during.size(), 3u);
  EXPECT_EQ(during[1], during[0] - 1);
  EXPECT_EQ(during[2], during[0] - 2);
  EXPECT_LT(during[0], 0);
  EXPECT_EQ(entry, 7) << "the object's entry number is restored";
}

// Every kind of misbehaviour fails the call; the core keeps working after it.
TEST_F(CallbackTest, GuestFaultsFailTheCallNotTheProcess) {
  link("faults");
  ready();
  core.space->set_budget(std::chrono::milliseconds(100));
  const struct {
    const char* entry;
    guest::CallStatus status;
  } cases[] = {
      {"_null_read", guest::CallStatus::Fault},      {"_endless", guest::CallStatus::Budget},
      {"_divide_zero", guest::CallStatus::Fault},    {"_write_code", guest::CallStatus::Fault},
      {"_write_unmapped", guest::CallStatus::Fault}, {"_bad_buffer", guest::CallStatus::Fault},
      {"_bulk_sums", guest::CallStatus::Budget},  // host work counts against the budget
  };
  for (const auto& c : cases) {
    const guest::CallResult result = call(c.entry);
    EXPECT_EQ(result.status, c.status) << c.entry << ": " << result.detail;
    const guest::CallResult after = call("_say_hello");
    ASSERT_TRUE(after.ok()) << after.detail;
    EXPECT_EQ(after.eax, 0x1234u);
  }
  // No instruction after a faulting store ran.
  EXPECT_EQ(core.space->read_u32(core.symbols->find("_after_fault")), 0u);
}

// Best of three rounds of the thread CPU time of a call of `entry` with
// the pass count as its argument.
double BestCpuSeconds(ScanEngineCore& core, const char* entry, uint32_t passes) {
  const uint32_t args[] = {passes};
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    const guest::CallResult result = core.space->call(core.symbols->find(entry), args);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    EXPECT_TRUE(result.ok()) << entry << ": " << result.detail;
    best = std::min(best, double(end.tv_sec - start.tv_sec) + 1e-9 * double(end.tv_nsec - start.tv_nsec));
  }
  return best;
}

// Stores to data pages take the emulator's fast path: a loop of stores to
// the module's data runs within a small multiple of the same loop in
// registers (on the slow path, every store looks for translated code on its
// page and is a hundred times dearer).
TEST_F(CallbackTest, StoresToDataPagesTakeTheFastPath) {
  link("store_loop");
  ready();
  const double registers = BestCpuSeconds(core, "_register_loop", 2'000'000);
  const double stores = BestCpuSeconds(core, "_store_loop", 2'000'000);
  EXPECT_LT(stores, 8 * registers) << "stores " << stores << " s, registers " << registers << " s";
}

// Jumps between blocks of translated code are direct wherever the blocks
// lie: a loop whose jumps go to another page, or into a block that spans
// two pages, runs within a small multiple of the same loop on one page
// (else each such jump looks the next block up, or goes back to the
// emulator's loop).
TEST_F(CallbackTest, JumpsAcrossPagesAreDirect) {
  link("jump_loops");
  ready();
  const uint32_t block = core.symbols->find("_spanning_block");
  ASSERT_EQ(block % guest::kGuestPage, guest::kGuestPage - 1) << "the block must begin on a page's last byte";
  const double same_page = BestCpuSeconds(core, "_same_page_loop", 2'000'000);
  const double cross_page = BestCpuSeconds(core, "_cross_page_loop", 2'000'000);
  const double spanning = BestCpuSeconds(core, "_spanning_loop", 2'000'000);
  EXPECT_LT(cross_page, 2 * same_page) << "across pages " << cross_page << " s, one page " << same_page << " s";
  EXPECT_LT(spanning, 2 * same_page) << "spanning two pages " << spanning << " s, one page " << same_page << " s";
}

// Loops of linked blocks never go back to the emulator's loop: the budget
// still ends them (a pass count of 0 runs 2^32 passes, seconds long), and
// the call fails, never returns an answer.
TEST_F(CallbackTest, BudgetEndsLoopsOfDirectlyLinkedBlocks) {
  link("jump_loops");
  ready();
  core.space->set_budget(std::chrono::milliseconds(50));
  const uint32_t endless[] = {0};
  for (const char* entry : {"_same_page_loop", "_cross_page_loop", "_spanning_loop"}) {
    const guest::CallResult result = core.space->call(core.symbols->find(entry), endless);
    EXPECT_EQ(result.status, guest::CallStatus::Budget) << entry << ": " << result.detail;
  }
  const uint32_t short_run[] = {1000};
  EXPECT_TRUE(core.space->call(core.symbols->find("_cross_page_loop"), short_run).ok());
}

// The budget is the calling thread's CPU time: it bounds a call on any
// thread, in a forked child (timers do not survive a fork), and in a thread
// that blocks every signal.
TEST_F(CallbackTest, BudgetBoundsCallsOnEveryThreadAndInAForkedChild) {
  link("faults");
  ready();
  core.space->set_budget(std::chrono::milliseconds(100));
  ASSERT_EQ(call("_endless").status, guest::CallStatus::Budget);

  guest::CallResult on_thread;
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    on_thread = call("_endless");
  }).join();
  EXPECT_EQ(on_thread.status, guest::CallStatus::Budget) << on_thread.detail;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a call that is not bounded ends the child by the alarm
    const bool bounded = call("_endless").status == guest::CallStatus::Budget;
    _exit(bounded && call("_say_hello").ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_TRUE(call("_say_hello").ok());
}

// A cancelled check ends the module call running at that moment, however
// much budget it has left; an interrupt while no call runs changes nothing.
TEST_F(CallbackTest, InterruptEndsTheRunningCallAtOnce) {
  link("faults");
  ready();
  core.space->set_budget(std::chrono::seconds(60));
  core.space->interrupt();
  ASSERT_TRUE(call("_say_hello").ok());
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    core.space->interrupt();
  });
  const auto start = std::chrono::steady_clock::now();
  const guest::CallResult result = call("_endless");
  canceller.join();
  EXPECT_EQ(result.status, guest::CallStatus::Interrupted) << result.detail;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(call("_say_hello").ok());
}

TEST_F(CallbackTest, SavedStatesAreCappedPerScan) {
  const std::vector<uint8_t> block(8u << 20, 0x5A);
  EXPECT_EQ(save_state(core, block.data(), uint32_t(block.size())), block.size());
  EXPECT_EQ(save_state(core, block.data(), uint32_t(block.size())), block.size());
  EXPECT_EQ(save_state(core, block.data(), 1), 0u) << "16 MB saved: no more in this scan";
  EXPECT_EQ(core.work->save_stack.size(), 2u);
  core_end_top_level_scan(core);
  EXPECT_EQ(save_state(core, block.data(), 1), 1u) << "the next scan saves again";
}

TEST_F(CallbackTest, HostExceptionIsRethrownAfterTheEmulatorReturns) {
  link("faults");
  ready();
  throwing.insert(257);
  EXPECT_THROW(call("_say_hello"), testbase::EngineEventError);
  EXPECT_EQ(core.space->depth(), 0);
  throwing.clear();
  EXPECT_EQ(call("_say_hello").eax, 0x1234u);
}

class JumpTest : public CallbackTest {
 protected:
  void SetUp() override {
    CallbackTest::SetUp();
    link("entries");
    outer = &link("jump_outer");
    base = std::make_unique<BaseObject>();
    base_object_init(*base);
    base->core = &core;
    base->modules[1].push_back(std::make_unique<LinkModule>());
    module_init(*base->modules[1].back(), core);
    ASSERT_EQ(link_module(*base->modules[1].back(), module_object("jump_inner"), core), 1);
    ready();
    core.entry_points[kDoStdJump] = core.symbols->find("_DoStdJump");
  }
  void TearDown() override {
    if (base) base_object_destroy(*base);
    core.loaded_bases.clear();
    CallbackTest::TearDown();
  }
  void set_records(const std::vector<Bytes>& records) {
    base->tables[1].clear();
    for (const Bytes& r : records) base->tables[1].insert(base->tables[1].end(), r.begin(), r.end());
    base->counts[1] = uint32_t(records.size());
    core.loaded_bases.clear();
    core.loaded_bases.push_back(std::move(base));
  }
  static Bytes jump_record(uint8_t n, uint32_t mask, uint16_t value, uint32_t sum, uint16_t module, uint8_t a,
                           uint16_t b, uint16_t c, uint16_t d) {
    Bytes r(24, 0);
    r[0] = n;
    testbase::put32(r, 1, mask);
    testbase::put16(r, 9, value);
    testbase::put32(r, 11, sum);
    testbase::put16(r, 15, module);
    r[17] = a;
    testbase::put16(r, 18, b);
    testbase::put16(r, 20, c);
    testbase::put16(r, 22, d);
    return r;
  }
  LinkModule* outer = nullptr;
  std::unique_ptr<BaseObject> base;
};

TEST_F(JumpTest, NestedModuleCallReturnsToTheCaller) {
  set_records({jump_record(0, 0, 0, 0, 0, 0, 0, 0, 0)});
  EXPECT_EQ(call_module(*outer, core, 0), 0x41u);
  EXPECT_EQ(texts(257), std::vector<std::string>{"inner"});
}

TEST_F(JumpTest, SelectionTestsPickTheRecordAndStdJumpGetsItsArguments) {
  std::memcpy(core.page.data(), "MZ", 2);
  const uint8_t mz[2] = {'M', 'Z'};
  const uint32_t sum = record_checksum(mz, 2);
  set_records({
      jump_record(2, 3, 0x5A4D, sum + 1, 0xFFFF, 1, 1, 1, 1),  // checksum differs
      jump_record(2, 3, 0x4D5A, sum, 0xFFFF, 1, 1, 1, 1),      // value differs
      jump_record(2, 3, 0x5A4D, sum, 0xFFFF, 1, 2, 3, 4),      // matches
  });
  const uint32_t header = core.page.guest(page::kHeader);
  EXPECT_EQ(call_module(*outer, core, 0), header + 1 + 2 + 3 + 4 + 1);
}

// A jump module that jumps again recurses until the nesting limit; the
// deepest call fails and every level above returns normally.
TEST_F(JumpTest, EndlessNestingStopsAtTheDepthLimit) {
  base->modules[1].push_back(std::make_unique<LinkModule>());
  module_init(*base->modules[1].back(), core);
  core.exec_pages->protect(kExecReadWrite);
  ASSERT_EQ(link_module(*base->modules[1].back(), module_object("jump_outer"), core), 1);
  ready();
  set_records({jump_record(0, 0, 0, 0, 1, 0, 0, 0, 0)});
  // Each level adds 1 to the answer below it (an answer of 2 hands over to
  // _DoStdJump on the way), so control came back through every level.
  EXPECT_NE(call_module(*outer, core, 0), 0u);
  EXPECT_EQ(core.space->depth(), 0);
  EXPECT_FALSE(core.last_fault.empty());
}

// A nested call needs the caller's stack pointer inside the guest stack;
// elsewhere it fails without running.
TEST_F(JumpTest, NestedCallRefusesAStackPointerOffTheStack) {
  core.exec_pages->protect(kExecReadWrite);
  link("faults");
  ready();
  set_records({jump_record(0, 0, 0, 0, 0xFFFF, 1, 2, 3, 4)});
  const guest::CallResult result = call("_jump_off_stack");
  ASSERT_TRUE(result.ok()) << result.detail;
  EXPECT_EQ(result.eax, 0u) << "_DoStdJump did not run";
  EXPECT_FALSE(core.last_fault.empty());
  EXPECT_EQ(core.space->depth(), 0);
}

TEST_F(JumpTest, HostExceptionInANestedCallReachesTheHost) {
  set_records({jump_record(0, 0, 0, 0, 0, 0, 0, 0, 0)});
  throwing.insert(257);
  EXPECT_THROW(call_module(*outer, core, 0), testbase::EngineEventError);
  EXPECT_EQ(core.space->depth(), 0);
  throwing.clear();
  EXPECT_EQ(call_module(*outer, core, 0), 0x41u);
}

TEST_F(CallbackTest, NestedObjectIsNotCalled) {
  LinkModule& module = link("printf_long");
  ready();
  core.page.set<uint16_t>(page::kObjectType, 0x40);
  core.page.set<uint16_t>(page::kPageC, 0xBEEF);
  EXPECT_EQ(call_module(module, core, 0), kAnswerNestedHandle);
  EXPECT_EQ(core.page.get<uint16_t>(page::kPageC), 0);
  EXPECT_EQ(count(257), 0u);
}

}  // namespace
