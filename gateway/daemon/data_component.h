#pragma once
// CDataComponent: the shared data every manager and worker reaches: the
// three expiring caches, the mail queue, the control folder, and the current
// configuration behind the component lock. The configuration is read only
// while that lock is held and nobody keeps its pointer after unlocking.
#include <cstdint>
#include <memory>

#include "gateway/config/interceptor_config.h"
#include "gateway/core/log_manager.h"
#include "gateway/core/mutex.h"
#include "gateway/core/retry_schedule.h"
#include "gateway/core/ttd_cache.h"
#include "gateway/queue/dir.h"
#include "gateway/queue/queue.h"
#include "gateway/core/config_lock.h"

class CDataComponent {
 public:
  CDataComponent();
  virtual ~CDataComponent();
  CDataComponent(const CDataComponent&) = delete;
  CDataComponent& operator=(const CDataComponent&) = delete;

  virtual CQueue* GetQueue() { return &queue_; }
  // Takes the component lock and returns the configuration (null before the
  // first load). Pair with UnlockConfig, or use ConfigGuard.
  virtual CSMTPInterceptorConfig* LockConfig();
  // Without locking: the main thread's own use only.
  virtual CSMTPInterceptorConfig* GetConfig() { return config_.get(); }
  void UnlockConfig() { lock_.unlock(); }
  void Lock() { lock_.lock(); }

  CTTDMXCache* GetMXCache() { return &mx_cache_; }
  CTTDUnresolvedCache* GetUnresolvedCache() { return &unresolved_cache_; }
  CTTDUnreachableCache* GetUnreachableCache() { return &unreachable_cache_; }
  // MX, unreachable, unresolved refresh periods (seconds).
  const uint16_t* GetCachePeriods() const { return cache_periods_; }
  // The schedule every retry follows: MinimalBackoffTime, MaximalBackoffTime
  // (seconds) and MaximalQueueLifetime (days) as configured.
  RetrySchedule GetRetrySchedule() const {
    return RetrySchedule(backoff_times_[0], backoff_times_[1], static_cast<uint8_t>(backoff_times_[2]));
  }

  // The component lock as the SMTP sessions and the log manager take it.
  ConfigLockSource& SessionConfigLock() { return log_settings_; }
  LogSettingsSource& LogSettings() { return log_settings_; }

 protected:
  // Puts a new configuration in place under the lock and returns the old
  // one, which the caller deletes (or puts back) after the lock is released.
  std::unique_ptr<CSMTPInterceptorConfig> ReplaceConfig(std::unique_ptr<CSMTPInterceptorConfig> config);

  CTTDMXCache mx_cache_;
  CTTDUnresolvedCache unresolved_cache_;
  CTTDUnreachableCache unreachable_cache_;
  RecursiveMutex lock_;
  std::unique_ptr<CSMTPInterceptorConfig> config_;
  CQueue queue_;
  CDir control_;
  uint16_t cache_periods_[3] = {1200, 1200, 1200};
  uint16_t backoff_times_[3] = {RetrySchedule::kDefaultMinimalBackoff, RetrySchedule::kDefaultMaximalBackoff,
                                RetrySchedule::kDefaultQueueLifetimeDays};

 private:
  class LogSource : public LogSettingsSource {
   public:
    explicit LogSource(CDataComponent& owner) : owner_(owner) {}
    void LockConfig() override { owner_.Lock(); }
    void UnlockConfig() override { owner_.UnlockConfig(); }
    CLogSettings GetLogSettings() override;

   private:
    CDataComponent& owner_;
  };

  LogSource log_settings_{*this};
};

// Holds the component lock for one scope and gives the configuration.
class ConfigGuard {
 public:
  explicit ConfigGuard(CDataComponent& component) : component_(component), config_(component.LockConfig()) {}
  ~ConfigGuard() { component_.UnlockConfig(); }
  ConfigGuard(const ConfigGuard&) = delete;
  ConfigGuard& operator=(const ConfigGuard&) = delete;

  CSMTPInterceptorConfig* operator->() const { return config_; }
  CSMTPInterceptorConfig& operator*() const { return *config_; }
  CSMTPInterceptorConfig* get() const { return config_; }

 private:
  CDataComponent& component_;
  CSMTPInterceptorConfig* config_;
};
