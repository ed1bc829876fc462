// The engine object of the engine manager and its scanning children: the
// engine with the settings of Init and the hooks of a check in progress.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/engine/zum_av_engine.h"
#include "engine/service/process/bases_identity.h"
#include "engine/service/skant/checked_hashes.h"

class NewZumAvEngine : public ZumAvEngine {
 public:
  std::string database_file;
  int16_t trust_days = 0;
  bool hide_names = false;
  std::string cure_folder;
  uint32_t scan_flags = 0;  // engine flags of the check in progress
  // An object inside reported zumstatus::kProtected / kCorrupted: a file
  // whose own status is clean still reports them.
  bool object_protected = false;
  bool object_corrupted = false;

  // ZumAvEngine::LoadBases, taking the identity of the set along; throws as
  // it does, and a failed load leaves the identity unknown.
  void LoadSet(const char* folder);
  // The identity of the loaded set (all zero before a successful load):
  // what the checked-objects cache compares, since a set with one record
  // more may well carry the same date.
  const Skant::BasesIdentity& bases_identity() const { return identity_.identity(); }

  int OnObjectDone(const char* name, uint32_t status, uint32_t code) override;
  int OnCureQuery(const char* object, const char* detection) override;
  int32_t OnEvent(uint32_t code, const void* data) override;

 private:
  // The test hook: the hash of every object nested in a checked file (an
  // archive's entry, a message's part) goes to the daemon's list of
  // checked files too.
  void RecordNested(const void* object) const;

  BasesIdentityDigest identity_;
  std::string checked_hashes_ = CheckedHashesFolder();
};
