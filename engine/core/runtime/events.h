// Event codes of the engine core (the host's answers are noted where used).
#pragma once

#include <cstdint>

namespace ev {
// Numbers the events that the core sends to the host through ScanEngineCore::raise, which answers
// 0 when no event function is set. The values are the contract with that function, so changing one
// changes what the host receives. core_construct and core_destruct, for instance, raise kYield
// once for each quick list.
constexpr uint32_t kPrintf = 257;
constexpr uint32_t kYield = 258;
constexpr uint32_t kYieldEnd = 259;
constexpr uint32_t kLoadProgress = 264;
constexpr uint32_t kModuleFileName = 265;
constexpr uint32_t kSectorImage = 267;
constexpr uint32_t kDetectionName = 272;
constexpr uint32_t kBaseHeader = 273;
constexpr uint32_t kBaseDone = 274;
constexpr uint32_t kNotFound = 1024;
constexpr uint32_t kBadFormat = 1026;
constexpr uint32_t kEntryMissing = 1027;
constexpr uint32_t kLinkFailed = 1029;
constexpr uint32_t kSymbolClash = 1030;
constexpr uint32_t kSymbolUnresolved = 1031;
constexpr uint32_t kRelocUnsupported = 1032;
constexpr uint32_t kSignCheck = 2048;
constexpr uint32_t kBaseSignBad = 2049;
constexpr uint32_t kSetSignBad = 2050;
constexpr uint32_t kBaseOpenFailed = 2054;
constexpr uint32_t kSetOpenFailed = 2055;
constexpr uint32_t kSavePages = 4113;
constexpr uint32_t kModuleCallBegin = 16384;
constexpr uint32_t kModuleCallEnd = 16385;
}  // namespace ev
