// CDataComponent: the configuration behind the component lock, swapped at a
// reload, and the log settings read from it.
#include "gateway/daemon/data_component.h"

CDataComponent::CDataComponent() = default;
CDataComponent::~CDataComponent() = default;

CSMTPInterceptorConfig* CDataComponent::LockConfig() {
  lock_.lock();
  return config_.get();
}

std::unique_ptr<CSMTPInterceptorConfig> CDataComponent::ReplaceConfig(std::unique_ptr<CSMTPInterceptorConfig> config) {
  std::lock_guard guard(lock_);
  config_.swap(config);
  // `config` now holds the old object: it leaves the lock before it goes.
  return config;
}

CLogSettings CDataComponent::LogSource::GetLogSettings() {
  CLogSettings settings;
  const CSMTPInterceptorConfig* config = owner_.GetConfig();
  if (!config) return settings;
  settings.log_filename = config->LogFilename;
  settings.log_level = config->LogLevel;
  settings.time_format = config->TimeFormat;
  settings.date_format = config->DateFormat;
  settings.stat_filename = config->StatFilename;
  return settings;
}
