// The checked-objects cache of a scanning child: whether a file must be
// scanned, and the memory of files found clean.
//
// A stored result answers a check only when it was made with every flag the
// check asks for and with the bases that are loaded now; a file whose format
// the fingerprint does not know is always scanned and never stored.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "engine/service/skant/file_fingerprint.h"
#include "engine/service/skant/sfdb.h"
#include "engine/service/skant/skant_error.h"

namespace Skant {

struct BasesDate {
  uint8_t day = 0;
  uint8_t month = 0;
  uint16_t year = 0;
};

class Skanter {
 public:
  // Nothing is opened until the first lookup.
  Skanter(const std::string& database_path, uint32_t check_flags, BasesDate bases_date, int16_t trust_days);
  virtual ~Skanter();
  Skanter(const Skanter&) = delete;
  Skanter& operator=(const Skanter&) = delete;

  // Switches to the flags and bases of another check.
  void SetCheck(uint32_t check_flags, BasesDate bases_date);
  // True when a non-empty record exists for the file. Throws Error.
  bool Lookup(const std::string& path, bool hide_names);
  // 0 when the file can be skipped, 1 when it must be scanned.
  int NeedsScan() const;
  // Stores the record after a clean scan of the looked-up file.
  uint32_t Update();
  void Remove();

  bool LookedUp() const { return looked_up_; }
  int32_t bases_time() const { return bases_time_; }
  // Kept for callers; a result of older bases is never trusted, however
  // long the file has been clean.
  int16_t trust_days() const { return trust_days_; }

 private:
  uint32_t check_flags_;
  int32_t bases_time_;
  int16_t trust_days_;
  skant::FingerprintFile file_;
  skant::SfdbPtr db_;
  uint8_t key_[8] = {};
  uint32_t record_[3] = {};  // first time, last time, flags
  std::string database_path_;
  bool looked_up_ = false;
  bool open_ = false;
};

}  // namespace Skant
