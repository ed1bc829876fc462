// The engine object of the engine manager and its scanning children: the
// engine with the settings of Init and the hooks of a check in progress.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/engine/zum_av_engine.h"

class NewZumAvEngine : public ZumAvEngine {
 public:
  std::string database_file;
  int16_t trust_days = 0;
  bool hide_names = false;
  std::string cure_folder;
  uint32_t scan_flags = 0;       // engine flags of the check in progress
  // An object inside reported zumstatus::kProtected / kCorrupted: a file
  // whose own status is clean still reports them.
  bool object_protected = false;
  bool object_corrupted = false;

  int OnObjectDone(const char* name, uint32_t status, uint32_t code) override;
  int OnCureQuery(const char* object, const char* detection) override;
};
