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
  virtual void SetCheck(uint32_t engine_flags, const Skant::BasesIdentity& bases) = 0;
  // The bytes of the regular file open on fd, named `path`. May throw; a
  // failing lookup only means the file is scanned.
  virtual Answer Lookup(int fd, const std::string& path, bool hide_names) = 0;
  // Whether the last lookup could fingerprint the file.
  virtual bool Fingerprinted() const = 0;
  // Remembers the looked-up bytes as clean, or forgets them.
  virtual void Update() = 0;
  virtual void Remove() = 0;
  // Writes what the cache holds to its file.
  virtual void Save() = 0;
};

// The cache of a scanning child over the database file, for checks with
// these engine flags against the base set of that identity.
std::unique_ptr<CheckedObjectsCache> MakeCheckedObjectsCache(const std::string& database_file, uint32_t engine_flags,
                                                             const Skant::BasesIdentity& bases, int16_t trust_days);
