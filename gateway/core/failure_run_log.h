#pragma once
// FailureRunLog: a failure that repeats attempt after attempt (a full disk
// under a stage that keeps trying) is logged once when its run starts, then
// only as a count: once a minute while it lasts, and once when it ends.
#include <cstdint>
#include <mutex>
#include <string>

class FailureRunLog {
 public:
  // The lines go out at this level and channel (LogMessage).
  FailureRunLog(int level, int channel) : level_(level), channel_(channel) {}

  // One failure. `what` names it without the object it hit (the same text
  // is the same failure); `line` is the full line of the first one. Another
  // failure ends the run of the one before. Thread-safe.
  void Failed(const std::string& what, const std::string& line);
  // A success ends the run.
  void Succeeded();

  // The failures of the current run not logged yet (for tests).
  unsigned Held();

 private:
  // Logs the count of the failures held back; the lock is held.
  void ReportHeld();

  const int level_;
  const int channel_;
  std::mutex lock_;
  std::string what_;
  unsigned held_ = 0;
  int64_t reported_ms_ = 0;
};
