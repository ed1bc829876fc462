/*
 * Guards one configuration object with lock_, lets it be replaced as a whole, and copies the log
 * settings out of it.
 */
#include "gateway/core/daemon/data_component.h"

CDataComponent::CDataComponent() = default;
CDataComponent::~CDataComponent() = default;

// Returns with lock_ held, so the caller must unlock. The pointer may be null and is good only
// until then, since ReplaceConfig swaps under the same lock.
CSMTPInterceptorConfig* CDataComponent::LockConfig() {
  lock_.lock();
  return config_.get();
}

void CDataComponent::ReplaceConfig(std::unique_ptr<CSMTPInterceptorConfig> config) {
  {
    std::lock_guard guard(lock_);
    config_.swap(config);
  }
  // `config` now holds the old object: deleted here, after the unlock.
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
