#pragma once
// FailureRunLog: a failure that repeats attempt after attempt (a full disk
// under a stage that keeps trying) is logged once when its run starts, then
// only as a count: once a minute while it lasts, and once when it is over,
// that is a minute after its last occurrence. Several failures may run at
// once (one cause often fails different steps, and successes in between do
// not end a run).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class FailureRunLog {
 public:
  // A run is over this long after its last failure; while it lasts its
  // count is logged this often.
  static constexpr int64_t kRunReportMs = 60 * 1000;

  // The lines go out at this level and channel (LogMessage).
  FailureRunLog(int level, int channel) : level_(level), channel_(channel) {}

  // One failure. `what` names it without the object it hit (the same text
  // is the same failure); `line` is the full line of the first one of a run.
  // Thread-safe.
  void Failed(const std::string& what, const std::string& line);
  // Ends the runs that are over; the owner calls it now and then.
  void Tick();

  // The failures of the running runs not logged yet (for tests).
  unsigned Held();

 private:
  struct Run {
    unsigned held = 0;
    int64_t reported_ms = 0;
    int64_t last_ms = 0;
  };
  // Logs the count of the failures held back; the lock is held.
  void Report(const std::string& what, Run& run);
  void EndRunsOver(int64_t now);

  const int level_;
  const int channel_;
  std::mutex lock_;
  std::map<std::string, Run> runs_;
};
