#include "gateway/split/split_backoff.h"

#include <algorithm>

#include "gateway/core/clock.h"

void SplitBackoff::SetLongestDelay(int64_t milliseconds) {
  std::lock_guard guard(lock_);
  longest_ms_ = std::max(milliseconds, kFirstDelayMs);
}

int64_t SplitBackoff::Failed(const std::string& id) {
  std::lock_guard guard(lock_);
  Entry& entry = entries_[id];
  int64_t delay = kFirstDelayMs;
  for (unsigned i = 0; i < entry.failures && delay < longest_ms_; ++i) delay *= 2;
  delay = std::min(delay, longest_ms_);
  ++entry.failures;
  entry.due_ms = NowMonotonicMs() + delay;
  return delay;
}

void SplitBackoff::Succeeded(const std::string& id) {
  std::lock_guard guard(lock_);
  entries_.erase(id);
}

bool SplitBackoff::Waiting(const std::string& id) {
  std::lock_guard guard(lock_);
  const auto it = entries_.find(id);
  return it != entries_.end() && NowMonotonicMs() < it->second.due_ms;
}

void SplitBackoff::DropStale() {
  std::lock_guard guard(lock_);
  const int64_t now = NowMonotonicMs();
  if (now < next_sweep_ms_) return;
  next_sweep_ms_ = now + kSweepEveryMs;
  std::erase_if(entries_, [&](const auto& entry) { return now > entry.second.due_ms + longest_ms_; });
}
