// The top component's reloads: the configuration on SIGHUP and the bases on
// ".c_db_reload".
//
// A reload never stops a running daemon for a fault of what it was asked to
// load. A configuration that cannot be read, names a queue folder that
// cannot be used or a template that the check of tplverify refuses, or that
// the log or Listen manager cannot take, is logged and the configuration in
// force stays (or is put back). Bases that do not load are logged and the
// bases loaded before are loaded again; when even that fails, scanning waits
// for a reload that succeeds: the Antivirus manager stays stopped, so mail
// stays queued and nothing passes unscanned.
#include <stdexcept>
#include <string>

#include "gateway/daemon/av_manager.h"
#include "gateway/daemon/component_managers.h"
#include "gateway/daemon/empty_manager.h"
#include "gateway/daemon/engine_link.h"
#include "gateway/daemon/exit_codes.h"
#include "gateway/daemon/listen_manager.h"
#include "gateway/daemon/send_manager.h"
#include "gateway/daemon/split_manager.h"
#include "gateway/config/config_templates.h"
#include "gateway/core/log_manager.h"
#include "gateway/analysis/engine_manager_facade.h"

namespace {
constexpr char kSettingsKept[] = "Changing settings failed: the daemon goes on with the settings it had.";

void RefuseReload(const std::string& reason) {
  LogMessage(kLogAlways, kLogChannelSystem, "Error loading settings : %s.", reason.c_str());
  LogMessage(kLogAlways, kLogChannelSystem, "%s", kSettingsKept);
}
}  // namespace

bool CSmtpInterceptorComponent::TryNewConfig(std::unique_ptr<CSMTPInterceptorConfig>& previous) {
  try {
    std::unique_ptr<CSMTPInterceptorConfig> candidate = ReadConfig();
    CheckQueue(candidate->QueuePath);
    // A template the daemon would fail to expand loses every notice made
    // from it: refused here, while the templates in force still work.
    if (const std::string error = TemplateError(*candidate); !error.empty()) throw std::runtime_error(error);
    previous = ReplaceConfig(std::move(candidate));
    TakeConfigValues();
    return true;
  } catch (const EProgramExit& e) {
    RefuseReload(e.message);
  } catch (const std::exception& e) {
    RefuseReload(e.what());
  } catch (...) {
    RefuseReload("unknown error");
  }
  return false;
}

int CSmtpInterceptorComponent::ReconfigureFront() {
  const int error = ReconfigureManager(log_, "log");
  return error != 0 ? error : ReconfigureManager(listen_, "listen");
}

int CSmtpInterceptorComponent::MoveQueue() {
  std::string path;
  {
    ConfigGuard config(*this);
    path = config->QueuePath;
  }
  try {
    OpenQueue(path);
  } catch (const EProgramExit& e) {
    return e.code;
  }
  return 0;
}

void CSmtpInterceptorComponent::RestoreConfig(std::unique_ptr<CSMTPInterceptorConfig> previous, bool listening,
                                              int error) {
  LogMessage(kLogAlways, kLogChannelSystem, "Error loading settings : a manager cannot take them (error %d).", error);
  try {
    OpenQueue(previous->QueuePath);
  } catch (const EProgramExit&) {
    // Logged; the queue stays in the folder of the new settings.
  }
  ReplaceConfig(std::move(previous));
  TakeConfigValues();
  int restored = ReconfigureFront();
  if (restored == 0 && listening && !listen_) {
    // Its thread ended for want of sockets: a new one opens the old ones.
    try {
      SwitchManagers(kManagerListen, kOpStart);
    } catch (const EProgramExit& e) {
      restored = e.code;
    }
  }
  if (restored != 0) {
    LogMessage(kLogAlways, kLogChannelSystem, "%s", "Cannot put the previous settings back: stopping.");
    RequestStop(restored);
    return;
  }
  LogMessage(kLogAlways, kLogChannelSystem, "%s", kSettingsKept);
}

namespace {
// One load of the bases. The engine holds one set: a load drops the bases it
// had before it starts, and an engine whose load failed takes no other until
// its process is new, so a failed load is followed by a new engine process.
bool LoadInto(CZUMEManager* engine, const std::string& folder, const std::string& database) {
  if (!engine) return false;
  if (engine->ReloadBases(folder, database)) return true;
  try {
    RestartAvEngine();
  } catch (const AvEngineStartError& error) {
    LogMessage(kLogAlways, kLogChannelSystem, "Cannot restart the Anti-Virus Engine. Error (%d): %s.", error.code,
               error.message.c_str());
  }
  return false;
}
}  // namespace

bool CSmtpInterceptorComponent::LoadBases(const char* failure_text) {
  if (LoadInto(engine_.get(), bases_folder_, database_file_)) {
    bases_loaded_ = true;
    loaded_bases_folder_ = bases_folder_;
    loaded_database_file_ = database_file_;
    return true;
  }
  TraceMessage(kLogMessage, "%s\n", "Cannot load AV databases or error in AV databases.");
  LogMessage(kLogAlways, kLogChannelSystem, "%s", failure_text);
  // The failed load has dropped the bases in use: they are read again from
  // where they came from.
  if (bases_loaded_ && LoadInto(engine_.get(), loaded_bases_folder_, loaded_database_file_)) {
    LogMessage(kLogAlways, kLogChannelSystem, "Anti-Virus bases from %s loaded again; scanning goes on with them.",
               loaded_bases_folder_.c_str());
    return false;
  }
  bases_loaded_ = false;
  LogMessage(kLogAlways, kLogChannelSystem, "%s",
             "No Anti-Virus bases are loaded: messages stay queued unscanned until a bases reload succeeds.");
  return false;
}

void CSmtpInterceptorComponent::Reload() {
  LogMessage(kLogNotice, kLogChannelSystem, "%s", "Changing settings started...");
  const bool listening = listen_ != nullptr;
  std::unique_ptr<CSMTPInterceptorConfig> previous;
  if (!TryNewConfig(previous)) return;
  // Mail is only taken into the new queue folder once the front end runs on
  // the new settings: a front end that refuses them puts the old ones back,
  // and mail received meanwhile must not stay behind in a folder that is
  // then no longer the queue.
  int error = ReconfigureFront();
  if (error == 0) error = MoveQueue();
  if (error != 0) {
    RestoreConfig(std::move(previous), listening, error);
    return;
  }
  previous.reset();
  const bool scanning = antivirus_ != nullptr || antivirus_waits_;
  StopManager(antivirus_, "Antivirus", kStatAntivirusRunning);
  LoadBases("Cannot load Anti-Virus bases: Error loading bases.");
  // An exception from starting the manager leaves the control loop.
  if (scanning) StartAntivirus();
  if (!ReconfigureOrStop(split_, "split") || !ReconfigureOrStop(send_, "send") || !ReconfigureOrStop(empty_, "empty"))
    return;
  LogMessage(kLogMessage, kLogChannelSystem, "%s", "Changing settings completed.");
}

void CSmtpInterceptorComponent::ReloadAvBases() {
  LogMessage(kLogNotice, kLogChannelSystem, "%s", "Reloading Anti-Virus bases...");
  TraceMessage(kLogDetail, "%s\n", "Reloading Anti-Virus bases stage #0, started");
  const bool scanning = antivirus_ != nullptr || antivirus_waits_;
  StopManager(antivirus_, "Antivirus", kStatAntivirusRunning);
  TraceMessage(kLogDetail, "%s\n", "Reloading Anti-Virus bases stage #1");
  const bool loaded = LoadBases("Cannot reload Anti-Virus bases: Error loading bases.");
  TraceMessage(kLogDetail, "%s\n", "Reloading Anti-Virus bases stage #2");
  if (loaded) {
    TraceMessage(kLogDetail, "%s\n", "Reloading Anti-Virus bases stage #3");
    TraceMessage(kLogDetail, "%s\n", "Reloading Anti-Virus bases stage #4");
    TraceMessage(kLogDetail, "%s\n", "Reloading Anti-Virus bases stage #5");
  }
  if (scanning) StartAntivirus();
  if (!loaded) return;
  TraceMessage(kLogDetail, "%s\n", "Reloading Anti-Virus bases stage #6, finished");
  LogMessage(kLogMessage, kLogChannelSystem, "%s", "Reloading Anti-Virus bases completed.");
}
