// FileTable: the handles of module files.
#include "engine/core/runtime/module_file.h"

namespace rt {

uint32_t FileTable::attach(ModuleFile* file) {
  if (next_ == 0) next_ = 1;
  while (files_.count(next_) != 0) ++next_;
  files_.emplace(next_, file);
  return next_++;
}

ModuleFile* FileTable::get(uint32_t handle) const {
  auto it = files_.find(handle);
  return it == files_.end() ? nullptr : it->second;
}

}  // namespace rt
