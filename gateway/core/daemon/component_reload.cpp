// The top component's reloads: the configuration on SIGHUP and the bases on
// ".c_db_reload".
#include "gateway/core/daemon/av_manager.h"
#include "gateway/core/daemon/component_managers.h"
#include "gateway/core/daemon/empty_manager.h"
#include "gateway/core/daemon/exit_codes.h"
#include "gateway/core/daemon/listen_manager.h"
#include "gateway/core/daemon/send_manager.h"
#include "gateway/core/daemon/split_manager.h"
#include "gateway/core/log_manager.h"
#include "gateway/mail/zume_manager.h"

// Works through the parts in order: configuration, log, listener, bases, then the remaining queue
// managers. A failure returns at once, so the parts after it are not touched.
void CSmtpInterceptorComponent::Reload() {
  LogMessage(kLogNotice, kLogChannelSystem, "%s", "Changing settings started...");
  try {
    ApplyConfig(false);
  } catch (const EProgramExit& e) {
    LogMessage(kLogAlways, kLogChannelSystem, "Error loading settings : %s.", e.message.c_str());
    RequestStop(e.code);
    return;
  }
  if (!ReconfigureManager(log_, "log") || !ReconfigureManager(listen_, "listen")) return;
  // Noted before the stop, which gets the slot by reference; a daemon that ran without checking
  // does not have it switched on by a reload.
  const bool restart_antivirus = antivirus_ != nullptr;
  // The antivirus manager and its workers hold a bare pointer to the engine, so they are stopped
  // before ReloadBases changes it.
  StopManager(antivirus_, "Antivirus", kStatAntivirusRunning);
  // The bases are reloaded even when no antivirus manager was running. A missing engine counts as
  // a failed load, and either failure asks the daemon to stop with kExitBases.
  if (!engine_ || !engine_->ReloadBases(bases_folder_, database_file_)) {
    TraceMessage(kLogMessage, "%s\n", "Cannot load AV databases or error in AV databases.");
    LogMessage(kLogAlways, kLogChannelSystem, "%s", "Cannot load Anti-Virus bases: Error loading bases.");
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
  LogMessage(kLogMessage, kLogChannelSystem, "%s", "Changing settings completed.");
}

// Renews the bases alone: the folder and database paths are those already held, no configuration
// is read, and the other managers are left running.
void CSmtpInterceptorComponent::ReloadAvBases() {
  LogMessage(kLogNotice, kLogChannelSystem, "%s", "Reloading Anti-Virus bases...");
  TraceMessage(kLogDetail, "%s\n", "Reloading Anti-Virus bases stage #0, started");
  const bool restart_antivirus = antivirus_ != nullptr;
  StopManager(antivirus_, "Antivirus", kStatAntivirusRunning);
  TraceMessage(kLogDetail, "%s\n", "Reloading Anti-Virus bases stage #1");
  const bool loaded = engine_ && engine_->ReloadBases(bases_folder_, database_file_);
  TraceMessage(kLogDetail, "%s\n", "Reloading Anti-Virus bases stage #2");
  if (!loaded) {
    TraceMessage(kLogMessage, "%s\n", "Cannot load AV databases or error in AV databases.");
    LogMessage(kLogAlways, kLogChannelSystem, "%s", "Cannot reload Anti-Virus bases: Error loading bases.");
    RequestStop(kExitBases);
    return;
  }
  TraceMessage(kLogDetail, "%s\n", "Reloading Anti-Virus bases stage #3");
  TraceMessage(kLogDetail, "%s\n", "Reloading Anti-Virus bases stage #4");
  TraceMessage(kLogDetail, "%s\n", "Reloading Anti-Virus bases stage #5");
  if (restart_antivirus) {
    // The new manager gets the engine pointer as it stands after the reload; engine_ keeps the
    // ownership and must outlive the manager.
    antivirus_ = std::make_unique<CAvManager>(this, engine_.get());
    StartManager(antivirus_, "Antivirus", kStatAntivirusRunning, kOpStart);
  }
  TraceMessage(kLogDetail, "%s\n", "Reloading Anti-Virus bases stage #6, finished");
  LogMessage(kLogMessage, kLogChannelSystem, "%s", "Reloading Anti-Virus bases completed.");
}
