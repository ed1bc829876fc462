// Translated code of the emulator we build never outlives the guest memory
// it came from: blocks linked by direct jumps across pages must not enter
// code that was unmapped, remapped or made non-executable.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kExit = 0x10000;          // hlt: reaching it ends a run
constexpr uint64_t kStack = 0x20000;         // one read/write page
constexpr uint64_t kCode = 0x100000;         // the jumping block, one page
constexpr uint64_t kTarget = kCode + kPage;  // its target, mapped on its own

// Host pages mapped into the emulator; they outlive it.
class HostPages {
 public:
  explicit HostPages(size_t pages) : size_(pages * kPage) {
    memory_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory_ == MAP_FAILED) memory_ = nullptr;
    if (memory_ != nullptr) std::memset(memory_, 0xCC, size_);  // int3
  }
  ~HostPages() {
    if (memory_ != nullptr) munmap(memory_, size_);
  }
  HostPages(const HostPages&) = delete;
  HostPages& operator=(const HostPages&) = delete;
  uint8_t* data() const { return static_cast<uint8_t*>(memory_); }
  size_t size() const { return size_; }

 private:
  void* memory_ = nullptr;
  size_t size_;
};

// mov eax, value; ret
void PutReturn(uint8_t* at, uint32_t value) {
  at[0] = 0xB8;
  std::memcpy(at + 1, &value, 4);
  at[5] = 0xC3;
}

// jmp from `from` to `to` (both guest addresses), written at `at`.
void PutJump(uint8_t* at, uint64_t from, uint64_t to) {
  const int32_t offset = int32_t(to - (from + 5));
  at[0] = 0xE9;
  std::memcpy(at + 1, &offset, 4);
}

class EmulatorCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(uc_open(UC_ARCH_X86, UC_MODE_32, &uc_), UC_ERR_OK);
    exit_page_.data()[0] = 0xF4;
    ASSERT_EQ(uc_mem_map_ptr(uc_, kExit, kPage, UC_PROT_READ | UC_PROT_EXEC, exit_page_.data()), UC_ERR_OK);
    ASSERT_EQ(uc_mem_map_ptr(uc_, kStack, kPage, UC_PROT_READ | UC_PROT_WRITE, stack_.data()), UC_ERR_OK);
  }
  void TearDown() override { uc_close(uc_); }

  struct Outcome {
    uc_err err;
    uint32_t eax;
  };
  // Runs from `entry` until it returns to the exit page.
  Outcome Run(uint64_t entry) {
    const uint32_t esp = uint32_t(kStack + kPage - 16);
    const uint32_t ret = uint32_t(kExit);
    const uint32_t zero = 0;
    uc_mem_write(uc_, esp, &ret, 4);
    uc_reg_write(uc_, UC_X86_REG_ESP, &esp);
    uc_reg_write(uc_, UC_X86_REG_EAX, &zero);
    const uc_err err = uc_emu_start(uc_, entry, kExit, 0, 0);
    uint32_t eax = 0;
    uc_reg_read(uc_, UC_X86_REG_EAX, &eax);
    return {err, eax};
  }
  // Runs the jump a few times, so that its block is linked to the target.
  void WarmUp(uint32_t expected) {
    for (int round = 0; round < 3; ++round) {
      const Outcome outcome = Run(kCode);
      ASSERT_EQ(outcome.err, UC_ERR_OK) << uc_strerror(outcome.err);
      ASSERT_EQ(outcome.eax, expected);
    }
  }

  uc_engine* uc_ = nullptr;
  HostPages exit_page_{1};
  HostPages stack_{1};
};

// The jump and its target in mappings of their own, next to each other.
TEST_F(EmulatorCodeTest, UnmappedOrRemappedTargetIsNeverEnteredThroughAnOldJump) {
  HostPages code(1);
  HostPages target(1);
  PutJump(code.data(), kCode, kTarget);
  PutReturn(target.data(), 0x11);
  ASSERT_EQ(uc_mem_map_ptr(uc_, kCode, kPage, UC_PROT_READ | UC_PROT_EXEC, code.data()), UC_ERR_OK);
  ASSERT_EQ(uc_mem_map_ptr(uc_, kTarget, kPage, UC_PROT_READ | UC_PROT_EXEC, target.data()), UC_ERR_OK);
  WarmUp(0x11);

  ASSERT_EQ(uc_mem_unmap(uc_, kTarget, kPage), UC_ERR_OK);
  EXPECT_EQ(Run(kCode).err, UC_ERR_FETCH_UNMAPPED) << "the old target ran after it was unmapped";

  // New code at the same address, from other host memory.
  HostPages replacement(1);
  PutReturn(replacement.data(), 0x22);
  ASSERT_EQ(uc_mem_map_ptr(uc_, kTarget, kPage, UC_PROT_READ | UC_PROT_EXEC, replacement.data()), UC_ERR_OK);
  const Outcome remapped = Run(kCode);
  EXPECT_EQ(remapped.err, UC_ERR_OK) << uc_strerror(remapped.err);
  EXPECT_EQ(remapped.eax, 0x22u) << "the old code ran at the remapped address";

  // Fresh memory of the emulator's own at that address.
  WarmUp(0x22);
  ASSERT_EQ(uc_mem_unmap(uc_, kTarget, kPage), UC_ERR_OK);
  ASSERT_EQ(uc_mem_map(uc_, kTarget, kPage, UC_PROT_ALL), UC_ERR_OK);
  std::vector<uint8_t> fresh(6);
  PutReturn(fresh.data(), 0x33);
  ASSERT_EQ(uc_mem_write(uc_, kTarget, fresh.data(), fresh.size()), UC_ERR_OK);
  const Outcome own = Run(kCode);
  EXPECT_EQ(own.err, UC_ERR_OK) << uc_strerror(own.err);
  EXPECT_EQ(own.eax, 0x33u) << "the old code ran in memory mapped anew";
}

// Execute permission taken away, from a whole mapping or from part of one
// (which splits it), with the jump and its target in one mapping or two.
TEST_F(EmulatorCodeTest, TargetMadeNonExecutableIsNeverEnteredThroughAnOldJump) {
  const struct {
    const char* label;
    bool one_mapping;
  } cases[] = {{"target in a mapping of its own", false}, {"target on the second page of the jump's mapping", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HostPages code(2);
    PutJump(code.data(), kCode, kTarget);
    PutReturn(code.data() + kPage, 0x44);
    if (c.one_mapping) {
      ASSERT_EQ(uc_mem_map_ptr(uc_, kCode, 2 * kPage, UC_PROT_READ | UC_PROT_EXEC, code.data()), UC_ERR_OK);
    } else {
      ASSERT_EQ(uc_mem_map_ptr(uc_, kCode, kPage, UC_PROT_READ | UC_PROT_EXEC, code.data()), UC_ERR_OK);
      ASSERT_EQ(uc_mem_map_ptr(uc_, kTarget, kPage, UC_PROT_READ | UC_PROT_EXEC, code.data() + kPage), UC_ERR_OK);
    }
    WarmUp(0x44);
    ASSERT_EQ(uc_mem_protect(uc_, kTarget, kPage, UC_PROT_READ | UC_PROT_WRITE), UC_ERR_OK);
    EXPECT_EQ(Run(kCode).err, UC_ERR_FETCH_PROT) << "the target ran after it lost execute permission";

    // Written while writable, then executable again: the new code runs.
    PutReturn(code.data() + kPage, 0x55);
    ASSERT_EQ(uc_mem_protect(uc_, kTarget, kPage, UC_PROT_READ | UC_PROT_EXEC), UC_ERR_OK);
    const Outcome changed = Run(kCode);
    EXPECT_EQ(changed.err, UC_ERR_OK) << uc_strerror(changed.err);
    EXPECT_EQ(changed.eax, 0x55u) << "the old code ran after the page was rewritten";

    ASSERT_EQ(uc_mem_unmap(uc_, kCode, 2 * kPage), UC_ERR_OK);
  }
}

}  // namespace
