// SecondaryDescription: a description merged into another one, with the
// entry that named it and its UpdateSettings variables.
#pragma once

#include <vector>

#include "updater/model/file_info.h"
#include "updater/model/string.h"
#include "updater/model/update_variable.h"

struct SecondaryDescription {
  STRING Path;
  UpdateFileInfo Parent;
  std::vector<UpdateVariable> Variables;
};
