// Unix_UpdaterSettings: the engine's run settings, filled once from the
// updater configuration and the mirror options of the command line.
#pragma once

#include "updater/transfer/updater_settings.h"

class Unix_UpdaterSettings : public UpdaterSettings {
 public:
  using UpdaterSettings::UpdaterSettings;
  UpdaterSettingsData* Get() override;

 private:
  void Fill();
  UpdaterSettingsData data_;
  bool loaded_ = false;
};
