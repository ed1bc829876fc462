// FailureRunLog's runs: the first line of a failure, then its counts.
#include "gateway/core/failure_run_log.h"

#include "gateway/core/clock.h"
#include "gateway/core/log.h"

void FailureRunLog::Failed(const std::string& what, const std::string& line) {
  std::lock_guard guard(lock_);
  const int64_t now = NowMonotonicMs();
  // Runs before the lookup, so that a failure arriving a minute or more after the last one starts
  // a new run with its full line instead of adding to the old count.
  EndRunsOver(now);
  const auto [it, started] = runs_.try_emplace(what);
  Run& run = it->second;
  run.last_ms = now;
  if (started) {
    run.reported_ms = now;
    LogMessage(level_, channel_, "%s", line.c_str());
    return;
  }
  ++run.held;
  // With a failure every 10 s from 0 s, the first is logged in full, those at 10 to 60 s are held,
  // and the one at 60 s logs "repeated 6 times".
  if (now - run.reported_ms >= kRunReportMs) {
    Report(what, run);
    run.reported_ms = now;
  }
}

void FailureRunLog::Tick() {
  std::lock_guard guard(lock_);
  EndRunsOver(NowMonotonicMs());
}

unsigned FailureRunLog::Held() {
  std::lock_guard guard(lock_);
  unsigned held = 0;
  for (const auto& entry : runs_) held += entry.second.held;
  return held;
}

void FailureRunLog::EndRunsOver(int64_t now) {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (now - it->second.last_ms < kRunReportMs) {
      ++it;
      continue;
    }
    Report(it->first, it->second);
    it = runs_.erase(it);
  }
}

void FailureRunLog::Report(const std::string& what, Run& run) {
  // A run of one failure ends without a count line.
  if (run.held == 0) return;
  LogMessage(level_, channel_, "%s (repeated %u times).", what.c_str(), run.held);
  run.held = 0;
}
