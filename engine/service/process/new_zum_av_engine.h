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
  bool object_flag_0x100 = false;  // an object inside reported 0x100
  bool object_flag_0x200 = false;  // an object inside reported 0x200

  int OnObjectDone(const char* name, uint32_t status, uint32_t code) override;
  int OnCureQuery(const char* object, const char* detection) override;
};
