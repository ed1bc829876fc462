#pragma once
// FailureRunLog: a failure that repeats attempt after attempt (a full disk
// under a stage that keeps trying) is logged once when its run starts, then
// only as a count: once a minute while it lasts, and once when it ends.
// Several failures may run at once (one cause often fails different steps);
// a success ends them all.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class FailureRunLog {
 public:
  // The lines go out at this level and channel (LogMessage).
  FailureRunLog(int level, int channel) : level_(level), channel_(channel) {}

  // One failure. `what` names it without the object it hit (the same text
  // is the same failure); `line` is the full line of the first one of a run.
  // Thread-safe.
  void Failed(const std::string& what, const std::string& line);
  // A success ends every run.
  void Succeeded();

  // The failures of the running runs not logged yet (for tests).
  unsigned Held();

 private:
  struct Run {
    unsigned held = 0;
    int64_t reported_ms = 0;
  };
  // Logs the count of the failures held back; the lock is held.
  void Report(const std::string& what, Run& run);

  const int level_;
  const int channel_;
  std::mutex lock_;
  std::map<std::string, Run> runs_;
};
