// The sector steps of the object scan: the master boot record and the boot
// record of a disk (and the memory object), matched against table 3.
#pragma once

#include "engine/core/scan/object_record.h"

class ScanEngineCore;

namespace scan {

// Scans a boot-record or memory object; its result flags collect the findings.
void scan_sectors(ScanEngineCore& core, ObjectRecord& record);

}  // namespace scan
