// The queue of statistics events that any thread posts to.
#include "gateway/core/stats.h"

#include "gateway/core/stats_queue.h"

std::recursive_mutex& StatLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::deque<StatEvent>& StatQueue() {
  static std::deque<StatEvent> queue;
  return queue;
}

void PostStatEvent(int id, int value) {
  std::lock_guard guard(StatLock());
  StatQueue().push_back({id, value});
}
