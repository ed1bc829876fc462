// QueueWakeups: the events set when a queue state gets work.
#include "gateway/queue/queue_wakeups.h"

#include <algorithm>

#include "gateway/core/event.h"

// Keeps pairs of state and event and a count per state under one lock. Set walks the pairs with
// that lock held, so once Unsubscribe has returned, no walk can still reach the removed event.
void QueueWakeups::Subscribe(char state, CEvent* event) {
  std::lock_guard guard(lock_);
  subscribers_.emplace_back(state, event);
}

void QueueWakeups::Unsubscribe(char state, CEvent* event) {
  std::lock_guard guard(lock_);
  std::erase(subscribers_, std::make_pair(state, event));
}

void QueueWakeups::Notify(char state) {
  std::lock_guard guard(lock_);
  ++arrivals_[state];
  Set(state);
}

void QueueWakeups::NotifyIdle(char state) {
  std::lock_guard guard(lock_);
  Set(state);
}

uint64_t QueueWakeups::Arrivals(char state) {
  std::lock_guard guard(lock_);
  return arrivals_[state];
}

// The caller must hold lock_; locking it again here would deadlock.
void QueueWakeups::Set(char state) {
  for (const auto& [subscribed, event] : subscribers_) {
    if (subscribed == state) event->Set();
  }
}
