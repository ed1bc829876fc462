// Unix_ProductConfiguration: the product's data filled from the updater
// configuration.
#include "updater/frontend/unix_product_configuration.h"

#include "updater/frontend/run_state.h"
#include "updater/frontend/updater_config.h"

// Builds the product data from the updater configuration and the current product on the first Get,
// and returns a pointer to that same member on later calls.
ProductConfigurationData* Unix_ProductConfiguration::Get() {
  if (!loaded_) {
    Fill();
    loaded_ = true;
  }
  return &data_;
}

// Meant to run once per object: Components is appended to, so a second run would list both
// components twice.
void Unix_ProductConfiguration::Fill() {
  const UpdaterConfig& config = Configuration();
  data_.BasesPath = config.BasesPath;
  data_.Language = "English";
  data_.ProductVersion = FrontEnd().CurrentProduct.VERSION;
  data_.BasesComponent = "ZOZ";
  data_.Components.emplace_back(data_.BasesComponent, "0");
  data_.Components.emplace_back("Updater", "0");
  data_.Folders["%BaseFolder%"] = config.BasesPath;
  data_.Folders["%Folder%"] = data_.BasesPath;
  // Without a patch path the variable stays undefined rather than empty.
  if (!config.UploadPatchPath.empty()) data_.Folders["%PatchFolder%"] = config.UploadPatchPath;
  data_.OsName = config.OsName;
}
