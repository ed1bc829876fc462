// The flags of one check as the gateway builds them, and the named bits the
// scan server passes on to the engine.
#pragma once

#include <cstdint>

using ZumCheckFlags = uint32_t;

namespace zumcheck {
// What every check of the gateway carries.
constexpr ZumCheckFlags kBase = 0x1C80;
// Scan with the mail bases too.
constexpr ZumCheckFlags kMailBases = 0x200;
// Look inside archives.
constexpr ZumCheckFlags kArchives = 0x140;
// Cure infected objects.
constexpr ZumCheckFlags kCure = 0x4;
// Report only, never change the object.
constexpr ZumCheckFlags kReportOnly = 0x2;
// Set by the scan server itself when curing; callers never send it.
constexpr ZumCheckFlags kCureEngine = 0x8;
// The bits a check may carry to the engine; all others are dropped.
constexpr ZumCheckFlags kPassedOn = 0x2 | 0x4 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000;
}  // namespace zumcheck
