// The one way the daemon makes its recursive and plain mutexes.
#include "gateway/core/mutex.h"

void InitRecursiveMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void InitPlainMutex(pthread_mutex_t* mutex) { pthread_mutex_init(mutex, nullptr); }
