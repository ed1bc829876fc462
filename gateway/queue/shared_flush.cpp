#include "gateway/queue/shared_flush.h"

bool SharedFlush::Run(const std::function<bool()>& flush) {
  std::unique_lock guard(lock_);
  // A run already going may have begun before the caller's change.
  const uint64_t needed = begun_ + 1;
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
    last_ok_ = ok;
    ended_.notify_all();
  }
  return last_ok_;
}

SharedFlush& SharedFlushes::For(const std::string& folder) {
  std::lock_guard guard(lock_);
  std::unique_ptr<SharedFlush>& flush = flushes_[folder];
  if (!flush) flush = std::make_unique<SharedFlush>();
  return *flush;
}
