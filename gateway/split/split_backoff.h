#pragma once
// SplitBackoff: the envelopes whose split failed and when each may be tried
// again. A split that fails (a full disk takes the copies) goes back to esReadyToSplit
// and is put off, longer after each failure in a row, so that the split
// workers and the queue scan pass it by instead of trying it again at once;
// delivery meanwhile frees the disk and mail that needs no split flows on.
// Kept in memory only: after a restart every envelope is tried at once.
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "gateway/core/retry_schedule.h"

class SplitBackoff {
 public:
  // The first delay, doubled after each further failure up to the longest
  // (RetryKind::kSplit of the schedule).
  static constexpr int64_t kFirstDelayMs = RetrySchedule::kSplitFirstSeconds * 1000;

  // The schedule's back-off: the longest delay is MinimalBackoffTime, as a
  // delivery's first retry.
  void SetSchedule(const RetrySchedule& schedule);
  // The schedule with this longest delay (whole seconds).
  void SetLongestDelay(int64_t milliseconds);
  // A failed split of the envelope; returns the delay before its next try.
  int64_t Failed(const std::string& id);
  // A split that went through: the envelope is no longer put off.
  void Succeeded(const std::string& id);
  // The envelope's next try is not due yet.
  bool Waiting(const std::string& id);
  // Forgets the envelopes whose next try was due a longest delay ago and
  // that have not failed since: one that left esReadyToSplit another way (a restart of
  // the manager, an operator) would otherwise keep its entry for good. Looks
  // at most once a minute.
  void DropStale();

 private:
  struct Entry {
    int64_t due_ms = 0;
    time_t delay = 0;  // the last delay, seconds
  };

  static constexpr int64_t kSweepEveryMs = 60 * 1000;

  std::mutex lock_;
  RetrySchedule schedule_;
  int64_t next_sweep_ms_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};
