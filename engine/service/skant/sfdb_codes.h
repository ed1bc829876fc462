// Result codes of the checked-objects database and the file fingerprint;
// values with the top bit set are failures.
#pragma once

#include <cstdint>

namespace skant {

inline constexpr uint32_t kSfdbOk = 0;
inline constexpr uint32_t kSfdbReplaced = 0x00010001;
inline constexpr uint32_t kSfdbIoError = 0x80000040;
inline constexpr uint32_t kSfdbBadVersion = 0x80000042;
inline constexpr uint32_t kSfdbNotImplemented = 0x80000043;
inline constexpr uint32_t kSfdbBadArgument = 0x80000046;
inline constexpr uint32_t kSfdbBadMagic = 0x8000004a;
inline constexpr uint32_t kSfdbCannotGrow = 0x8000004b;
inline constexpr uint32_t kSfdbNotFound = 0x8000004c;
inline constexpr uint32_t kSfdbNoCopy = 0x800000c2;
inline constexpr uint32_t kSfdbBadValueSize = 0x800000c3;
inline constexpr uint32_t kSfdbShapeDiffers = 0x800000d1;
inline constexpr uint32_t kSfdbNotSupported = 0x800001c5;
inline constexpr uint32_t kSfdbLockFailed = 0xFFFFFFFF;

inline bool SfdbFailed(uint32_t code) { return (code & 0x80000000u) != 0; }

}  // namespace skant
