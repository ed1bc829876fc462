#include "gateway/core/failure_run_log.h"

#include "gateway/core/clock.h"
#include "gateway/core/log.h"

namespace {
// While a run lasts its count is logged this often.
constexpr int64_t kRunReportMs = 60 * 1000;
}  // namespace

void FailureRunLog::Failed(const std::string& what, const std::string& line) {
  std::lock_guard guard(lock_);
  const int64_t now = NowMonotonicMs();
  if (what == what_) {
    ++held_;
    if (now - reported_ms_ >= kRunReportMs) {
      ReportHeld();
      reported_ms_ = now;
    }
    return;
  }
  ReportHeld();
  what_ = what;
  reported_ms_ = now;
  LogMessage(level_, channel_, "%s", line.c_str());
}

void FailureRunLog::Succeeded() {
  std::lock_guard guard(lock_);
  ReportHeld();
  what_.clear();
}

unsigned FailureRunLog::Held() {
  std::lock_guard guard(lock_);
  return held_;
}

void FailureRunLog::ReportHeld() {
  if (held_ == 0) return;
  LogMessage(level_, channel_, "%s (repeated %u times).", what_.c_str(), held_);
  held_ = 0;
}
