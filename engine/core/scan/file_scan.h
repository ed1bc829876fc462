// The file steps of the object scan: passes over a file, its entries, the
// record matches with their cures and deletions, and the containers after.
#pragma once

#include "engine/core/scan/object_record.h"

class ScanEngineCore;

namespace scan {

// Scans a file object (on disk or an open handle) and what is nested in it.
void scan_file(ScanEngineCore& core, ObjectRecord& record);

}  // namespace scan
