// The checked-objects cache of a scanning child: whether a file must be
// scanned, and the memory of files found clean.
//
// A stored result answers a check only for the very bytes it was made for
// (the whole fingerprint, not only the database's 8-byte key, must match),
// with the very base set loaded now (compared by the set's identity, a
// digest of everything the loader read, never by its date) and with every
// flag the check asks for. Anything else, a record of another base set
// included, counts as no record and is overwritten by the next clean scan.
// A file whose format the fingerprint does not know is always scanned and
// never stored.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/service/skant/file_fingerprint.h"
#include "engine/service/skant/sfdb.h"
#include "engine/service/skant/skant_error.h"

namespace Skant {

// The identity of a loaded base set; all zero: unknown, nothing is trusted
// or stored under it.
using BasesIdentity = std::array<uint8_t, 16>;

// The database record of a file found clean: the fingerprint beyond the
// database's key, the identity of the base set and the check flags of the
// clean scan.
struct CleanRecord {
  uint8_t fingerprint_rest[skant::kFingerprintSize - 8];
  BasesIdentity bases;
  uint32_t flags;
};
inline constexpr uint32_t kRecordSize = 44;
static_assert(sizeof(CleanRecord) == kRecordSize);
// The format word of the database: 1 was the record of dated bases.
inline constexpr uint32_t kDatabaseFormat = 2;

class Skanter {
 public:
  // Nothing is opened until the first lookup.
  Skanter(const std::string& database_path, uint32_t check_flags, const BasesIdentity& bases, int16_t trust_days);
  virtual ~Skanter();
  Skanter(const Skanter&) = delete;
  Skanter& operator=(const Skanter&) = delete;

  // Switches to the flags and bases of another check.
  void SetCheck(uint32_t check_flags, const BasesIdentity& bases);
  // True when a record exists for the bytes of the file open on fd (a
  // regular file, read from its start), named `path`. Throws Error.
  bool Lookup(int fd, const std::string& path, bool hide_names);
  // 0 when the file can be skipped, 1 when it must be scanned.
  int NeedsScan() const;
  // Stores the record after a clean scan of the looked-up bytes.
  uint32_t Update();
  void Remove();
  // Writes the database file now (a whole new file renamed over the old
  // one); nothing when it was never opened. Throws Error.
  void Save();

  bool LookedUp() const { return looked_up_; }
  // Kept for callers; a result of other bases is never trusted, however
  // long the file has been clean.
  int16_t trust_days() const { return trust_days_; }

 private:
  void Open();

  uint32_t check_flags_;
  BasesIdentity bases_;
  int16_t trust_days_;
  skant::SfdbPtr db_;
  uint8_t fingerprint_[skant::kFingerprintSize] = {};
  CleanRecord record_{};
  bool has_record_ = false;  // the last lookup found a record of its bytes
  std::string database_path_;
  bool looked_up_ = false;
  bool open_ = false;
  bool refusal_reported_ = false;  // a database that is no regular file is told once
};

}  // namespace Skant
