// UpdateInfoData: what the description reader fills in; FileEntry: one entry
// with the flags the update and mirror runs set on it.
#pragma once

#include <cstdint>
#include <vector>

#include "updater/model/file_info.h"
#include "updater/model/string.h"
#include "updater/model/update_variable.h"

struct UpdateFileEntry : UpdateFileInfo {
  UpdateFileEntry() = default;
  explicit UpdateFileEntry(const UpdateFileInfo& info) : UpdateFileInfo(info) {}
  bool Applicable = false;
  bool RetranslationApplicable = false;
};

struct UpdateInfoData {
  uint32_t UpdateTime = 0;             // seconds of UpdateDate; 0 until one was read
  STRING UpdateDate;                   // "%d%m%Y %H%M" as written
  std::vector<UpdateFileEntry> Files;  // primary entries first, merged ones behind
  bool DefaultObligation = true;
  std::vector<UpdateVariable> Variables;
};
