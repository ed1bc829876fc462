// Containers: packed executables (table 6) and archives (table 7) taken apart
// by link modules into temporary files whose content is scanned as nested
// objects.
#pragma once

#include <cstdint>

#include "engine/core/scan/object_record.h"

class ScanEngineCore;

namespace scan {

class ObjectFile;

// 1 when unpacked content was scanned, else 0.
int unpack_object(ScanEngineCore& core, ObjectRecord& record, ObjectFile& object);
// 0 no archive, 1 entries were scanned, 2 taken apart before; a nonzero
// answer to event 782 is returned unchanged.
int scan_archive(ScanEngineCore& core, ObjectRecord& record, ObjectFile& object, uint32_t offset);
// "__NextVolume": 1 when the next volume was opened.
uint32_t next_volume(ScanEngineCore& core);
// "__CheckExt": 1 when the archive entry is to be extracted.
uint32_t check_entry_name(ScanEngineCore& core);

// Bytes copied (the destination is cut there), or -1.
int64_t copy_handle(zumio::EFile* source, zumio::EFile* destination);
bool copy_to_path(zumio::EFile* source, const char* path);

// The name of an archive entry: the object's name, "/" and the entry name,
// long parts cut with " ... ".
void nested_entry_name(const char* object_name, const char* entry_name, char* out);

}  // namespace scan
