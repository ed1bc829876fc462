// ProductConfiguration: the installed product's configuration as the update
// data model sees it. The update engine's full interface extends this class;
// the description reader only asks it to accept UpdateSettings variables.
#pragma once

#include "updater/model/string.h"

class ProductConfiguration {
 public:
  virtual ~ProductConfiguration() = default;
  // True accepts an UpdateSettings variable of the type with the value.
  virtual bool CheckVariable(const STRING& type, const STRING& value) = 0;
};
