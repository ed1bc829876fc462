// The page area: the memory that base code reads and writes. Its offsets are
// part of the interface to base code; every handle and reference in it is a
// 32-bit value (a guest address or a host-issued handle).
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/core/runtime/field.h"
#include "engine/core/runtime/guest_space.h"

namespace page {

constexpr uint32_t kSize = 38992;

constexpr uint32_t kHeader = 0x0000;  // 1024
constexpr uint32_t kPageA = 0x0400;   // 1024
constexpr uint32_t kPageB = 0x0800;   // 1024
constexpr uint32_t kPageE = 0x0C00;   // 2048
constexpr uint32_t kPageC = 0x1400;   // 32768
constexpr uint32_t kPageCSize = 32768;
constexpr uint32_t kDisk = 0x9400;        // u8
constexpr uint32_t kDrive = 0x9401;       // u8
constexpr uint32_t kObjectType = 0x9402;  // u16
constexpr uint32_t kSubType = 0x9404;     // u8
constexpr uint32_t kFullName = 0x9405;    // 512
constexpr uint32_t kFullNameSize = 512;
constexpr uint32_t kName = 0x9608;        // reference
constexpr uint32_t kExt = 0x960C;         // reference
constexpr uint32_t kFileHandle = 0x9610;  // handle
constexpr uint32_t kFileLength = 0x9614;  // u32
constexpr uint32_t kRFlags = 0x9618;      // u32
constexpr uint32_t kObjectRecord = 0x961C;
constexpr uint32_t kAreaOwner = 0x9620;
constexpr uint32_t kPN = 0x9624;
constexpr uint32_t kSecondHandle = 0x9628;
constexpr uint32_t kOutputHandle = 0x962C;
constexpr uint32_t kZipName = 0x9632;          // 512
constexpr uint32_t kDiskMaxCX = 0x9832;        // u16
constexpr uint32_t kDiskMaxDH = 0x9834;        // u16
constexpr uint32_t kAFlags = 0x9836;           // u16
constexpr uint32_t kReadOnlyCleared = 0x9838;  // u8
constexpr uint32_t kLastMatchRecord = 0x983C;
constexpr uint32_t kLastMatchTable = 0x9840;
constexpr uint32_t kLastMatchTwo = 0x9844;

// Result flag that callbacks set when a read, write or truncation fails.
constexpr uint32_t kRFlagIoFailed = 0x8000;

// Host view of a page area that lives at a fixed guest address.
class PageArea {
 public:
  PageArea() = default;
  PageArea(uint8_t* host, uint32_t guest_base) : host_(host), base_(guest_base) {}

  uint8_t* data() { return host_; }
  const uint8_t* data() const { return host_; }
  uint32_t guest(uint32_t offset) const { return base_ + offset; }
  void clear() { std::memset(host_, 0, kSize); }

  template <typename T>
  T get(uint32_t offset) const {
    return rt::field<T>(host_, offset);
  }
  template <typename T>
  void set(uint32_t offset, T value) {
    rt::set_field(host_, offset, value);
  }
  uint32_t u32(uint32_t offset) const { return get<uint32_t>(offset); }
  void set_u32(uint32_t offset, uint32_t value) { set(offset, value); }
  void add_rflags(uint32_t bits) { set_u32(kRFlags, u32(kRFlags) | bits); }

 private:
  uint8_t* host_ = nullptr;
  uint32_t base_ = 0;
};

}  // namespace page
