// SharedFlush: one folder flush shared by the threads that wait for one.
#include "gateway/queue/shared_flush.h"

uint64_t SharedFlush::Ticket() {
  std::lock_guard guard(lock_);
  return begun_;
}

bool SharedFlush::Run(const std::function<bool()>& flush) { return RunAfter(Ticket(), flush); }

bool SharedFlush::RunAfter(uint64_t ticket, const std::function<bool()>& flush) {
  std::unique_lock guard(lock_);
  // A run already going may have begun before the caller's change.
  const uint64_t needed = ticket + 1;
  while (ended_runs_ < needed) {
    if (running_) {
      ended_.wait(guard);
      continue;
    }
    running_ = true;
    const uint64_t run = ++begun_;
    guard.unlock();
    bool ok = false;
    try {
      ok = flush();
    } catch (...) {
      ok = false;
    }
    guard.lock();
    running_ = false;
    ended_runs_ = run;
    if (!ok) last_failed_run_ = run;
    ended_.notify_all();
  }
  // Any run that began after the ticket may have carried the caller's
  // change: one that failed fails the call, even when a later one succeeded
  // (a flush after a failed one may succeed without the lost writes).
  return last_failed_run_ < needed;
}

SharedFlush& SharedFlushes::For(const std::string& folder) {
  std::lock_guard guard(lock_);
  std::unique_ptr<SharedFlush>& flush = flushes_[folder];
  if (!flush) flush = std::make_unique<SharedFlush>();
  return *flush;
}
