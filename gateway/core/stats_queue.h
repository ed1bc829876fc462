#pragma once
// The process-wide statistics-event queue. Internal to the core library.
#include <deque>
#include <mutex>

struct StatEvent {
  int id;
  int value;
};

std::recursive_mutex& StatLock();
// Guarded by StatLock().
std::deque<StatEvent>& StatQueue();
