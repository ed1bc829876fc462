// The checked-objects cache as a scanning child sees it: known-clean files
// skip their scan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/service/skant/skanter.h"

class CheckedObjectsCache {
 public:
  enum class Answer { kNotKnown, kKnownNeedsScan, kKnownClean };

  virtual ~CheckedObjectsCache() = default;
  // The flags and bases of the check about to be asked: one scanning child
  // serves checks with different flags, and a stored result must cover the
  // flags of the check it answers.
  virtual void SetCheck(uint32_t engine_flags, Skant::BasesDate bases_date) = 0;
  // May throw; a failing lookup only means the file is scanned.
  virtual Answer Lookup(const std::string& path, bool hide_names) = 0;
  // Whether the last lookup could fingerprint the file.
  virtual bool Fingerprinted() const = 0;
  virtual void Update(const std::string& path) = 0;
  virtual void Remove(const std::string& path) = 0;
};

// The cache of a scanning child over the database file, for checks with
// these engine flags against the bases of that date.
std::unique_ptr<CheckedObjectsCache> MakeCheckedObjectsCache(const std::string& database_file, uint32_t engine_flags,
                                                             Skant::BasesDate bases_date, int16_t trust_days);
