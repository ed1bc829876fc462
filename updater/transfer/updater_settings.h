// UpdaterSettings: the facility that hands out a product's updater settings;
// the front end implements it and loads the record on the first Get.
#pragma once

#include "updater/model/log.h"
#include "updater/model/string.h"
#include "updater/transfer/updater_settings_data.h"

class UpdaterSettings {
 public:
  UpdaterSettings(const STRING& productId, const STRING& productVersion, const STRING& engineName, Log* log)
      : productId_(productId), productVersion_(productVersion), engineName_(engineName), log_(log) {}
  UpdaterSettings(const UpdaterSettings&) = delete;
  UpdaterSettings& operator=(const UpdaterSettings&) = delete;
  virtual ~UpdaterSettings() = default;

  // The same record on every call; after the factory operation succeeded it
  // never fails.
  virtual UpdaterSettingsData* Get() = 0;

 protected:
  STRING productId_;
  STRING productVersion_;
  STRING engineName_;
  Log* log_;
};
