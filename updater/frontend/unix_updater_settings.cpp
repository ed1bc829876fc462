// Unix_UpdaterSettings: the run settings filled from the configuration and
// the command line.
#include "updater/frontend/unix_updater_settings.h"

#include <string>

#include "updater/frontend/run_state.h"
#include "updater/frontend/updater_config.h"

UpdaterSettingsData* Unix_UpdaterSettings::Get() {
  if (!loaded_) {
    Fill();
    loaded_ = true;
  }
  return &data_;
}

void Unix_UpdaterSettings::Fill() {
  const UpdaterConfig& c = Configuration();
  const RunState& state = FrontEnd();
  UpdaterSettingsData& d = data_;
  d.BackUpPath = c.BackUpPath;
  d.TempPath = c.OwnTempDir;
  d.UseSitesList = !c.UseUpdateServerUrl;
  d.RegionSettings = c.RegionSettings;
  d.UseProxy = c.UseProxy;
  d.ProxyFromSystem = false;
  d.ProxyHost = c.ProxyHost;
  d.ProxyPort = c.ProxyPort;
  d.ProxyAuthorization = c.ProxyAuthorization;
  d.ProxyUser = c.ProxyUser;
  d.ProxyPassword = c.ProxyPassword;
  d.PassiveFtp = c.PassiveFtp;
  d.UpdateServerUrl = c.UpdateServerUrl;
  // A mirror folder refused at start is neither built nor read.
  d.Retranslation = state.RetranslateRequested && !state.MirrorRefused;
  d.RetranslationPath = d.Retranslation ? state.RetranslationDir : std::string();
  d.ConnectTimeout = c.ConnectTimeout;
  d.TransferMinRate = c.TransferMinRate;
  d.TransferGraceTime = c.TransferGraceTime;
  d.TransferLowRate = c.TransferLowRate;
  d.TransferLowRateTime = c.TransferLowRateTime;
  d.OwnerUser = c.OwnerUser;
  d.ReportLevel = c.ReportLevel;
  // Nothing here may restart the machine: the question is never asked.
  d.AllowSystemRestart = false;
  d.AllowPatches = false;
  d.DiffUtilPath = c.DiffUtilPath;
  d.FallBackToSites = !c.UseUpdateServerUrlOnly;
  d.UpdateFileKinds = {!c.UploadPatchPath.empty(), true, false, false};
  d.RetranslationFileKinds = {true, true, false, false};
  d.RetranslateProductOnly = !state.RetranslateAll;
  d.Components["ZOZ"];
  d.Components["Updater"];
  // A product-only mirror ("-u") carries the files of the product being run;
  // with no application listed it would carry none of them and publish a
  // description whose files it lacks.
  if (d.RetranslateProductOnly) d.Applications[std::to_string(state.CurrentProduct.ID)];
}
