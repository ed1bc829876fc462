// The object scan: one object (a file, a nested file taken out of a
// container, or a boot record of a disk) against the loaded bases, with its
// reports, cures and deletions as events to the host.
#pragma once

#include <cstdint>

#include "engine/core/scan/object_record.h"

class ScanEngineCore;

namespace scan {

struct Match;

// Scans one object and everything nested in it; returns the stop flag.
uint32_t scan_object(ScanEngineCore& core, ObjectRecord& record);

// Results of the cures.
enum CureResult : int {
  kCureNotDone = 0,      // 0x10 (or 0x800000, 0x40) in "_RFlags" tells why
  kCureDone = 1,         // cured: 0x2 in "_RFlags"
  kCureDeleteAsked = 2,  // the host answered the failed cure with "delete": 0x100
};

// Answers of a cure function of a module or of the standard cures.
namespace cure_answer {
constexpr uint32_t kCured = 3;
constexpr uint32_t kStandardCure = 4;  // a module's: go on with the standard cure
constexpr uint32_t kIncurable = 5;
constexpr uint32_t kNoModule = 12;
}  // namespace cure_answer

// The host's answer to event 266 (cure failed) that asks for deletion; the
// same value answers event 263 (cure query) with "delete".
constexpr int32_t kAnswerDelete = 2;

CureResult cure_file(ScanEngineCore& core, const Match& match, uint32_t cure_mode);
CureResult cure_sector(ScanEngineCore& core, const Match& match);

// The memory object (table 2): no memory image exists on this platform.
void scan_memory(ScanEngineCore& core);

// Walks the entries until one's sub-type shares a bit with the mask; 1 only
// when the file does not open.
int probe_entries(ScanEngineCore& core, ObjectRecord& record, uint8_t subtype_mask);

// Installs the archive and disk services that link modules reach.
void install_scan_hooks(ScanEngineCore& core);

}  // namespace scan
