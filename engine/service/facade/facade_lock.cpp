// FacadeLock: the facade's recursive mutex, skipped in a forked server.
#include "engine/service/facade/facade_lock.h"

#include "engine/service/ipc/ipc_registry.h"

std::recursive_mutex& FacadeMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

FacadeLock::FacadeLock() : locked_(!ipc_is_forked_server()) {
  if (locked_) FacadeMutex().lock();
}

FacadeLock::~FacadeLock() {
  if (locked_) FacadeMutex().unlock();
}
