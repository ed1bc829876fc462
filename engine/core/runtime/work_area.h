// The work area: the process-wide scratch record of the engine core. Scalar
// fields sit at their fixed offsets; the lists it refers to ("_New" blocks and
// the "__S_Save" stack) are kept beside it, since a 4-byte slot cannot hold a
// host pointer.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/runtime/field.h"

namespace work {

constexpr uint32_t kSize = 3675;

constexpr uint32_t kMemoryImage = 0x0000;
constexpr uint32_t kMemoryScan = 0x0004;
constexpr uint32_t kTempFolder = 0x0022;  // 512
constexpr uint32_t kSumsPageA = 0x0222;   // 257 x u32
constexpr uint32_t kSumsPageB = 0x0626;
constexpr uint32_t kSumsHeader = 0x0A2A;
constexpr uint32_t kMatchedBase = 0x0E2E;
constexpr uint32_t kStopFlag = 0x0E32;
constexpr uint32_t kWriteLimitFlag = 0x0E36;
constexpr uint32_t kWriteLimit = 0x0E3A;  // i64: -1 exhausted, 0 none
constexpr uint32_t kStepCleared = 0x0E43;
constexpr uint32_t kNewBlocks = 0x0E47;
constexpr uint32_t kCurrentHandle = 0x0E4B;
constexpr uint32_t kWarningKind = 0x0E4F;
constexpr uint32_t kLastArchive = 0x0E53;
constexpr uint32_t kSaveStack = 0x0E57;

struct SavedBlock {
  uint32_t object;  // the object record it was saved for
  std::vector<uint8_t> data;
};

class WorkArea {
 public:
  WorkArea() { clear(); }
  void clear() {
    std::memset(bytes_, 0, sizeof bytes_);
    set<int32_t>(kCurrentHandle, -1);
  }
  uint8_t* data() { return bytes_; }

  template <typename T>
  T get(uint32_t offset) const {
    return rt::field<T>(bytes_, offset);
  }
  template <typename T>
  void set(uint32_t offset, T value) {
    rt::set_field(bytes_, offset, value);
  }

  uint32_t stop_flag() const { return get<uint32_t>(kStopFlag); }
  void set_stop_flag(uint32_t value) { set(kStopFlag, value); }
  uint32_t write_limit_flag() const { return get<uint32_t>(kWriteLimitFlag); }
  void set_write_limit_flag(uint32_t value) { set(kWriteLimitFlag, value); }
  int64_t write_limit() const { return get<int64_t>(kWriteLimit); }
  void set_write_limit(int64_t value) { set(kWriteLimit, value); }
  bool write_limit_exhausted() const { return write_limit() < 0; }

  // Blocks handed out by "_New" (guest addresses).
  std::vector<uint32_t> new_blocks;
  // The "__S_Save" stack, last saved at the back.
  std::vector<SavedBlock> save_stack;
  // Bytes saved by "__S_Save" since the top-level scan began.
  uint64_t saved_bytes = 0;
  // Saves refused since the core began (never reset: a caller compares the
  // count before and after a module call).
  uint64_t refused_saves = 0;

 private:
  uint8_t bytes_[kSize];
};

}  // namespace work
