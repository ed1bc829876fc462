// The checked-objects database: a table of fixed-size records keyed by an
// 8-byte file fingerprint, kept in a working copy shared by every process
// that opens the same database file, and saved to that file on close.
//
// Layout: an 80-byte header, then page-sized buckets chosen by the top bits
// of the key (an extendible hash that doubles when a bucket fills, up to
// 16 MiB, after which the oldest records of a full bucket are evicted).
// Every access to the shared copy is serialised by a POSIX record lock on
// the file "<database>_Lock", waited for with a bound (sfdb_files.h). The
// database file is only ever replaced whole (a new file renamed over it), so
// a process ended at any moment leaves the old file or the new one.
// Functions return the codes of sfdb_codes.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/service/skant/file_fingerprint.h"
#include "engine/service/skant/sfdb_codes.h"

namespace skant {

struct SfdbHandle;

struct SfdbDeleter {
  void operator()(SfdbHandle* handle) const;
};
using SfdbPtr = std::unique_ptr<SfdbHandle, SfdbDeleter>;

struct SfdbInfo {
  uint32_t format = 0;
  uint32_t key_size = 0;
  uint32_t value_size = 0;
};

// A missing, corrupt or differently shaped database file gives an empty
// table. It fails (kSfdbIoError) for a database or lock file that another
// user could have written (not read, not replaced), for a lock file or
// working copy that cannot be made, and (kSfdbLockFailed) for a lock held
// beyond the bound.
uint32_t sfdb_open(const std::string& path, uint32_t value_size, uint32_t format, SfdbPtr* handle);
// Fingerprints the file into key, then looks it up: a missing key is 0 with
// value left as the caller filled it.
uint32_t sfdb_find(SfdbHandle* handle, uint32_t value_size, const FingerprintFile& file, uint8_t key[8], void* value);
uint32_t sfdb_find_key(SfdbHandle* handle, const uint8_t key[8], void* value, uint32_t value_size);
uint32_t sfdb_put(SfdbHandle* handle, const uint8_t key[8], const void* value, uint32_t value_size);
uint32_t sfdb_remove(SfdbHandle* handle, const uint8_t key[8]);
uint32_t sfdb_get_info(SfdbHandle* handle, SfdbInfo* info);
uint32_t sfdb_flush(SfdbHandle* handle);
// Saves, releases the lock file and detaches; the result of the save.
// A save writes the whole table to a new file beside the database and
// renames it over the old one, flushing both the file and the folder.
uint32_t sfdb_close(SfdbPtr handle);

// The day stamp of records: days from 0001-01-01 to the local date, rounded
// down to a multiple of ten.
uint32_t SfdbDayStamp(int64_t unix_seconds);

// The name of the working copy of a database path: "SFDB%08X".
std::string SfdbCopyName(const std::string& path);

}  // namespace skant
