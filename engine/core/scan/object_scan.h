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

// Cures: 1 cured, 2 delete requested, 0 failed.
int cure_file(ScanEngineCore& core, const Match& match, uint32_t cure_mode);
int cure_sector(ScanEngineCore& core, const Match& match);

// The memory object (table 2): no memory image exists on this platform.
void scan_memory(ScanEngineCore& core);

// Walks the entries until one's sub-type shares a bit with the mask; 1 only
// when the file does not open.
int probe_entries(ScanEngineCore& core, ObjectRecord& record, uint8_t subtype_mask);

// Installs the archive and disk services that link modules reach.
void install_scan_hooks(ScanEngineCore& core);

}  // namespace scan
