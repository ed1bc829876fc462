// CSmtpInterceptorComponent: the configuration loaded and applied, the log
// manager, the queue locked and opened, the managers switched, and the stop.
#include "gateway/daemon/interceptor_component.h"

#include "gateway/config/config_templates.h"
#include "gateway/config/ini_file_reader.h"
#include "gateway/daemon/engine_link.h"
#include "gateway/daemon/av_manager.h"
#include "gateway/daemon/component_managers.h"
#include "gateway/daemon/empty_manager.h"
#include "gateway/daemon/exit_codes.h"
#include "gateway/daemon/listen_manager.h"
#include "gateway/daemon/send_manager.h"
#include "gateway/daemon/split_manager.h"
#include "gateway/daemon/startup_failure.h"
#include "gateway/daemon/startup_settings.h"
#include "gateway/core/log_manager.h"
#include "gateway/core/strings.h"
#include "gateway/daemon/descriptor_budget.h"
#include "gateway/analysis/engine_manager_facade.h"

namespace {
// Results of CBasicConfig::Load.
constexpr int kConfigCannotOpen = -1;
constexpr int kConfigHasErrors = -2;
// Removed queue files kept for new ones: about as many as are in flight
// under load (SpareFiles).
constexpr size_t kQueueSpareFiles = 128;

uint16_t Low16(int32_t value) { return static_cast<uint16_t>(value); }

// A new configuration object loaded from the file; `result` is the load's.
// An exception thrown by the load (an unknown action word) passes on.
std::unique_ptr<CSMTPInterceptorConfig> ReadConfigFile(const std::string& path, int& result) {
  TraceMessage(kLogMessage, "%s\n", "Load config...");
  CIniFileReader reader(path);
  auto config = std::make_unique<CSMTPInterceptorConfig>();
  result = config->Load(reader);
  return config;
}
}  // namespace

CSmtpInterceptorComponent::CSmtpInterceptorComponent(int manager_mask)
    : config_file_(Startup().config_file), manager_mask_(manager_mask) {}

CSmtpInterceptorComponent::~CSmtpInterceptorComponent() = default;

void CSmtpInterceptorComponent::Initialize(bool first) {
  LogMessage(kLogMessage, kLogChannelSystem, "Talvanger Vestra for %s version %s, %s", kProductPlatform,
             kProductVersion, kBannerNotice);
  TraceMessage(kLogMessage, "%s\n", "Initializing started... !");
  LogMessage(kLogNotice, kLogChannelSystem, "%s", "Initializing started...");
  LoadConfig();
  StartLogManager();
  WarnOfTemplates();
  ApplyConfig(true);
  engine_ = std::make_unique<CZUMEManager>(DaemonEngineFactory());
  if (!engine_->Init(bases_folder_, database_file_)) {
    // The engine says "Directory not found" of a folder that is there but
    // that the owner user cannot enter: the log and the terminal say which.
    std::string text = "Cannot load AV bases or error in bases from:" + bases_folder_;
    if (const std::string why = WhyCannotEnter(bases_folder_); !why.empty()) {
      LogMessage(kLogAlways, kLogChannelSystem, "Cannot read the bases folder %s: %s.", bases_folder_.c_str(),
                 why.c_str());
      text += " (" + why + ")";
    }
    throw EProgramExit(kExitBases, text);
  }
  bases_loaded_ = true;
  loaded_bases_folder_ = bases_folder_;
  loaded_database_file_ = database_file_;
  if (first) SwitchManagers(kManagersAll, kOpStart);
  TraceMessage(kLogMessage, "%s\n", "Initializing completed.");
  LogMessage(kLogMessage, kLogChannelSystem, "%s", "Initializing completed.");
  PostStatEvent(StatId::kTimeInitialized, static_cast<int>(NowTime()));
}

// The start takes a template that the check refuses, as it always has (the
// notices the daemon cannot expand from it are lost); a reload refuses it,
// so the log says so at once.
void CSmtpInterceptorComponent::WarnOfTemplates() {
  ConfigGuard config(*this);
  const std::string error = TemplateError(*config);
  if (error.empty()) return;
  LogMessage(kLogWarning, kLogChannelSystem, "Error in %s: a reload refuses it until it is mended.", error.c_str());
}

std::unique_ptr<CSMTPInterceptorConfig> CSmtpInterceptorComponent::ReadConfig() {
  int result = 0;
  auto config = ReadConfigFile(config_file_, result);
  ThrowOnLoadFailure(result, *config);
  return config;
}

void CSmtpInterceptorComponent::LoadConfig() {
  int result = 0;
  auto config = ReadConfigFile(config_file_, result);
  const CSMTPInterceptorConfig* loaded = config.get();
  // In place even with errors: the log manager started for them reads its
  // log settings from it.
  ReplaceConfig(std::move(config));
  ThrowOnLoadFailure(result, *loaded);
}

void CSmtpInterceptorComponent::ThrowOnLoadFailure(int result, const CSMTPInterceptorConfig& config) {
  if (result == kConfigCannotOpen) {
    TraceMessage(kLogMessage, "%s\n", "Cannot open config file");
    throw EProgramExit(kExitConfigOpen, "Cannot open config file");
  }
  if (result == kConfigHasErrors) {
    StartLogManager();
    for (const std::string& text : config.GetErrors()) {
      LogMessage(kLogAlways, kLogChannelSystem, "%s", text.c_str());
      TraceMessage(kLogMessage, "%s\n", text.c_str());
    }
    TraceMessage(kLogMessage, "%s\n", "Error in config file");
    throw EProgramExit(kExitConfigErrors, "Error in config file");
  }
}

void CSmtpInterceptorComponent::StartLogManager() {
  if (log_) return;
  log_ = std::make_unique<CLogManager>(LogSettings(), this);
  if (!log_->Start(true, -1)) {
    log_->Join();
    log_.reset();
    throw EProgramExit(kExitLogStart, "Cannot start and init log thread");
  }
  if (const int error = log_->GetError(); error != 0) {
    // The log manager has logged the file's name; the terminal hears why.
    std::string text = "Cannot start and init log thread";
    if (error == CLogManager::kLogFileError) {
      std::string file;
      {
        ConfigGuard config(*this);
        if (config.get() != nullptr) file = config->LogFilename;
      }
      const std::string why = WhyCannotAppend(file);
      text += ": cannot open log file " + file + (why.empty() ? std::string() : ": " + why);
    }
    throw EProgramExit(error, text);
  }
}

// A queue that cannot be written would take mail in with 250 to MAIL and
// RCPT and refuse every message at DATA: better not to run at all. The
// queue stays where it was when the new folder is refused.
namespace {
[[noreturn]] void RefuseQueue(const std::string& path, const std::string& reason) {
  const std::string text = "Cannot open queue folder " + path + ": " + reason;
  LogMessage(kLogAlways, kLogChannelSystem, "%s.", text.c_str());
  throw EProgramExit(kExitCritical, text);
}
}  // namespace

void CSmtpInterceptorComponent::LockQueue(const std::string& path) {
  std::string why;
  switch (queue_locks_.Take(path, why)) {
    case QueueLockState::kHeld:
      return;
    case QueueLockState::kBusy: {
      const std::string text = "A vestra is already running on the queue folder " + path + ": its lock " + path + "/" +
                               kQueueLockName + " is held";
      LogMessage(kLogAlways, kLogChannelSystem, "%s.", text.c_str());
      throw EProgramExit(kExitPidFileExists, text);
    }
    case QueueLockState::kUnreachable: {
      // Said as the queue's own check says it (the folder is missing, or
      // the owner user cannot enter it); the check makes nothing in a
      // folder it cannot reach.
      const int error = errno;
      if (std::string reason; !CQueue::Usable(path, &reason)) RefuseQueue(path, reason);
      RefuseQueue(path, path + ": " + ErrnoText(error));
    }
    case QueueLockState::kFailed:
      RefuseQueue(path, why);
  }
}

void CSmtpInterceptorComponent::OpenQueue(const std::string& path) {
  LockQueue(path);
  std::string reason;
  if (!queue_.Open(path, &reason)) RefuseQueue(path, reason);
  queue_.KeepSpareFiles(kQueueSpareFiles);
}

void CSmtpInterceptorComponent::CheckQueue(const std::string& path) {
  std::string reason;
  if (!CQueue::Usable(path, &reason)) RefuseQueue(path, reason);
}

void CSmtpInterceptorComponent::TakeConfigValues() {
  {
    ConfigGuard config(*this);
    control_path_ = config->ControlPath;
    cache_periods_[0] = Low16(config->MXCacheRefreshPeriod);
    cache_periods_[1] = Low16(config->UnreachableCacheRefreshPeriod);
    cache_periods_[2] = Low16(config->UnresolvedCacheRefreshPeriod);
    backoff_times_[0] = Low16(config->MinimalBackoffTime);
    backoff_times_[1] = Low16(config->MaximalBackoffTime);
    backoff_times_[2] = static_cast<uint8_t>(config->MaximalQueueLifetime);
    bases_folder_ = config->BasesPath;
    database_file_ = config->UseSkanter ? config->SkanterDBFilename : std::string();
  }
  control_.SetPath(control_path_);
  mx_cache_.SetPeriod(cache_periods_[0]);
  unreachable_cache_.SetPeriod(cache_periods_[1]);
  unresolved_cache_.SetPeriod(cache_periods_[2]);
  InstallSetAsideReporter(*this);
}

void CSmtpInterceptorComponent::ApplyConfig(bool first) {
  std::string queue_path;
  {
    ConfigGuard config(*this);
    queue_path = config->QueuePath;
  }
  OpenQueue(queue_path);
  TakeConfigValues();
  // Splits a crash left unfinished keep their journal and their files
  // through this recovery; the split manager finishes them.
  if (first) queue_.Recover();
  // Before the managers start: their session counts follow from it.
  if (first) {
    const unsigned long long files = RaiseDescriptorLimit();
    TraceMessage(kLogDetail, "open files limit = %llu\n", files);
  }
}

void CSmtpInterceptorComponent::StartAntivirus() {
  StopManager(empty_, "Empty", 0);
  if (!bases_loaded_) {
    // Mail waits in esToCheck rather than pass unscanned.
    antivirus_waits_ = true;
    LogMessage(kLogAlways, kLogChannelSystem, "%s",
               "Scanning waits for Anti-Virus bases: none are loaded. Messages stay queued until a bases reload "
               "succeeds.");
    return;
  }
  antivirus_waits_ = false;
  antivirus_ = std::make_unique<CAvManager>(this, engine_.get());
  StartManager(antivirus_, "Antivirus", kStatAntivirusRunning, kOpStart);
}

void CSmtpInterceptorComponent::SwitchManagers(int mask, int op) {
  const int m = mask & manager_mask_;
  const bool start = op & kOpStart;
  const bool stop = op & kOpStop;
  if (m & kManagerListen) {
    if (!listen_ && start) {
      listen_ = std::make_unique<CListenManager>(this);
      StartManager(listen_, "Listen", kStatListenRunning, op);
    } else if (listen_ && stop) {
      StopManager(listen_, "Listen", kStatListenRunning);
    }
  }
  if (m & kManagerAntivirus) {
    if (!antivirus_ && start) {
      StartAntivirus();
    } else if ((antivirus_ || antivirus_waits_) && stop) {
      antivirus_waits_ = false;
      StopManager(antivirus_, "Antivirus", kStatAntivirusRunning);
      empty_ = std::make_unique<CEmptyManager>(this);
      StartManager(empty_, "Empty", 0, kOpStart);
    }
  }
  if (m & kManagerSplitSend) {
    if (!split_ && start) {
      split_ = std::make_unique<CSplitManager>(this);
      StartManager(split_, "Split", 0, op);
    } else if (split_ && stop) {
      StopManager(split_, "Split", 0);
    }
    if (!send_ && start) {
      send_ = std::make_unique<CSendManager>(this);
      StartManager(send_, "Send", kStatSendRunning, op);
    } else if (send_ && stop) {
      StopManager(send_, "Send", kStatSendRunning);
    }
  }
}

void CSmtpInterceptorComponent::RequestStop(int code) {
  exit_code_ = code;
  stop_event_.Set();
}

int CSmtpInterceptorComponent::Shutdown() {
  TraceMessage(kLogMessage, "%s\n", "ShutDown !");
  LogMessage(kLogNotice, kLogChannelSystem, "%s", "Shutting down started...");
  auto stop = [](auto& slot) {
    if (!slot) return;
    slot->Stop();
    slot.reset();
  };
  stop(listen_);
  stop(antivirus_);
  stop(split_);
  stop(send_);
  stop(empty_);
  LogMessage(kLogMessage, kLogChannelSystem, "%s", "Shutting down completed.");
  stop(log_);
  engine_.reset();
  ReplaceConfig(nullptr);
  return exit_code_;
}
