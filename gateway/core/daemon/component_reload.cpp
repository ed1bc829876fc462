// The top component's reloads: the configuration on SIGHUP and the bases on
// ".c_db_reload".
#include "gateway/core/daemon/av_backend.h"
#include "gateway/core/daemon/av_manager.h"
#include "gateway/core/daemon/component_managers.h"
#include "gateway/core/daemon/empty_manager.h"
#include "gateway/core/daemon/exit_codes.h"
#include "gateway/core/daemon/listen_manager.h"
#include "gateway/core/daemon/send_manager.h"
#include "gateway/core/daemon/split_manager.h"
#include "gateway/core/log_manager.h"

void CSmtpInterceptorComponent::Reload() {
  LogMessage(4, 1, "%s", "Changing settings started...");
  try {
    ApplyConfig(false);
  } catch (const EProgramExit& e) {
    LogMessage(0, 1, "Error loading settings : %s.", e.message.c_str());
    RequestStop(e.code);
    return;
  }
  if (!ReconfigureManager(log_, "log") || !ReconfigureManager(listen_, "listen")) return;
  const bool restart_antivirus = antivirus_ != nullptr;
  StopManager(antivirus_, "Antivirus", kStatAntivirusRunning);
  if (!engine_ || !engine_->ReloadBases(bases_folder_, database_file_)) {
    TraceMessage(3, "%s\n", "Cannot load AV databases or error in AV databases.");
    LogMessage(0, 1, "%s", "Cannot load Anti-Virus bases: Error loading bases.");
    RequestStop(kExitBases);
    return;
  }
  if (restart_antivirus) {
    antivirus_ = std::make_unique<CAvManager>(this, engine_.get());
    StartManager(antivirus_, "Antivirus", kStatAntivirusRunning, kOpStart);
  }
  if (!ReconfigureManager(split_, "split") || !ReconfigureManager(send_, "send") ||
      !ReconfigureManager(empty_, "empty"))
    return;
  LogMessage(3, 1, "%s", "Changing settings completed.");
}

void CSmtpInterceptorComponent::ReloadAvBases() {
  LogMessage(4, 1, "%s", "Reloading Anti-Virus bases...");
  TraceMessage(5, "%s\n", "Reloading Anti-Virus bases stage #0, started");
  const bool restart_antivirus = antivirus_ != nullptr;
  StopManager(antivirus_, "Antivirus", kStatAntivirusRunning);
  TraceMessage(5, "%s\n", "Reloading Anti-Virus bases stage #1");
  const bool loaded = engine_ && engine_->ReloadBases(bases_folder_, database_file_);
  TraceMessage(5, "%s\n", "Reloading Anti-Virus bases stage #2");
  if (!loaded) {
    TraceMessage(3, "%s\n", "Cannot load AV databases or error in AV databases.");
    LogMessage(0, 1, "%s", "Cannot reload Anti-Virus bases: Error loading bases.");
    RequestStop(kExitBases);
    return;
  }
  TraceMessage(5, "%s\n", "Reloading Anti-Virus bases stage #3");
  TraceMessage(5, "%s\n", "Reloading Anti-Virus bases stage #4");
  TraceMessage(5, "%s\n", "Reloading Anti-Virus bases stage #5");
  if (restart_antivirus) {
    antivirus_ = std::make_unique<CAvManager>(this, engine_.get());
    StartManager(antivirus_, "Antivirus", kStatAntivirusRunning, kOpStart);
  }
  TraceMessage(5, "%s\n", "Reloading Anti-Virus bases stage #6, finished");
  LogMessage(3, 1, "%s", "Reloading Anti-Virus bases completed.");
}
