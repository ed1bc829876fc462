// The in-memory waits of envelopes whose split failed, by the retry
// schedule's split row.
#include "gateway/split/split_backoff.h"

#include <algorithm>
#include <cstdint>

#include "gateway/core/clock.h"

// Keeps each failed envelope's last delay and due time under one lock. Failed hands the last delay
// back to the schedule to get the next, and Waiting compares the due time with the clock. An entry
// outlives its due time, so a further failure goes on from its delay until Succeeded or DropStale
// removes it.
void SplitBackoff::SetSchedule(const RetrySchedule& schedule) {
  std::lock_guard guard(lock_);
  schedule_ = schedule;
}

void SplitBackoff::SetLongestDelay(int64_t milliseconds) {
  // Clamped to 1 .. UINT16_MAX before the cast: 500 ms gives 1 second, not 0.
  const auto seconds = static_cast<uint16_t>(std::clamp<int64_t>(milliseconds / 1000, 1, UINT16_MAX));
  SetSchedule(RetrySchedule(seconds, UINT16_MAX, RetrySchedule::kDefaultQueueLifetimeDays));
}

int64_t SplitBackoff::Failed(const std::string& id) {
  std::lock_guard guard(lock_);
  Entry& entry = entries_[id];
  entry.delay = schedule_.Wait(RetryKind::kSplit, entry.delay);
  const int64_t delay = static_cast<int64_t>(entry.delay) * 1000;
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
  const int64_t longest_ms = static_cast<int64_t>(schedule_.LongestWait(RetryKind::kSplit)) * 1000;
  // With a longest wait of 100 s, an entry due at 500 s goes once the clock passes 600 s.
  std::erase_if(entries_, [&](const auto& entry) { return now > entry.second.due_ms + longest_ms; });
}
