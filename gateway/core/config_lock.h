#pragma once
// The one configuration-lock interface of the gateway, and the object that
// holds it for one scope.
//
// The owner of the configuration (the data component) implements
// ConfigLockSource; every reader of configuration it does not own takes a
// ConfigLock for the duration of the read, so the lock is released on every
// way out of the scope, an exception included.

class ConfigLockSource {
 public:
  virtual ~ConfigLockSource() = default;
  virtual void LockConfig() = 0;
  virtual void UnlockConfig() = 0;
};

class ConfigLock {
 public:
  explicit ConfigLock(ConfigLockSource& source) : source_(source) { source_.LockConfig(); }
  ~ConfigLock() { source_.UnlockConfig(); }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

 private:
  ConfigLockSource& source_;
};
