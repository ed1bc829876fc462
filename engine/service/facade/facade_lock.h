// The facade's recursive mutex, held for a scope; not taken in a forked
// server process, like the IPC library's locks.
#pragma once

#include <mutex>

std::recursive_mutex& FacadeMutex();

class FacadeLock {
 public:
  FacadeLock();
  ~FacadeLock();
  FacadeLock(const FacadeLock&) = delete;
  FacadeLock& operator=(const FacadeLock&) = delete;

 private:
  bool locked_;
};
