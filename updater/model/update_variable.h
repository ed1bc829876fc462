// UpdateVariable: one UpdateSettings variable of an update description.
#pragma once

#include "updater/model/string.h"

struct UpdateVariable {
  STRING Name;
  STRING Type;
  STRING Value;
};
