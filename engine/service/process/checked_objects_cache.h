// The checked-objects cache as a scanning child sees it: known-clean files
// skip their scan. The database behind it is not built yet; until it is,
// every lookup answers "not known" and every file is scanned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CheckedObjectsCache {
 public:
  enum class Answer { kNotKnown, kKnownNeedsScan, kKnownClean };

  virtual ~CheckedObjectsCache() = default;
  // May throw; a failing lookup only means the file is scanned.
  virtual Answer Lookup(const std::string& path, bool hide_names) = 0;
  // Whether the last lookup could fingerprint the file.
  virtual bool Fingerprinted() const = 0;
  virtual void Update(const std::string& path) = 0;
  virtual void Remove(const std::string& path) = 0;
};

// The cache of a scanning child over the database file, for checks with
// these engine flags, trusting results for trust_days.
std::unique_ptr<CheckedObjectsCache> MakeCheckedObjectsCache(const std::string& database_file, uint32_t engine_flags,
                                                             int16_t trust_days);
