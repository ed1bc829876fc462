#pragma once
// POSIX mutex helpers. Every recursive lock of the daemon is made with
// InitRecursiveMutex and every plain one with InitPlainMutex, so that all of
// them behave alike whoever made them.
#include <pthread.h>

// Initialises the mutex as recursive; the result is not reported.
void InitRecursiveMutex(pthread_mutex_t* mutex);
// Initialises the mutex with default (non-recursive) attributes.
void InitPlainMutex(pthread_mutex_t* mutex);

// An owned recursive pthread mutex that also satisfies BasicLockable, so it
// works with std::lock_guard and std::unique_lock.
class RecursiveMutex {
 public:
  RecursiveMutex() { InitRecursiveMutex(&mutex_); }
  ~RecursiveMutex() { pthread_mutex_destroy(&mutex_); }
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

 private:
  pthread_mutex_t mutex_;
};

// Holds a pthread mutex for one scope.
class PthreadLock {
 public:
  explicit PthreadLock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~PthreadLock() { pthread_mutex_unlock(mutex_); }
  PthreadLock(const PthreadLock&) = delete;
  PthreadLock& operator=(const PthreadLock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};
