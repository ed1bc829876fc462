// CTimer and CTimerManager: countdowns charged while they run, one per
// protocol state.
#include "gateway/smtp/timer.h"

#include "gateway/core/clock.h"

namespace {
// Counts budgets in whole monotonic seconds. Update charges the time since start_ and moves start_
// up, while Start moves it without charging. The manager's timers begin stopped with a budget of
// 0, so each needs SetTimeout.
time_t NowSeconds() { return static_cast<time_t>(NowMonotonicMs() / 1000); }
}  // namespace

CTimer::CTimer(int seconds) : left_(seconds), timeout_(seconds), start_(NowSeconds()), running_(true) {}

void CTimer::SetTimeout(int seconds) {
  timeout_ = seconds;
  left_ = seconds;
}

int CTimer::Update() {
  const time_t now = NowSeconds();
  if (running_) left_ -= static_cast<int>(now - start_);
  // Keeps a second from being charged twice: 30 started at 100 leaves 20 at 110, then 15 at 115.
  start_ = now;
  running_ = true;
  return left_;
}

void CTimer::Reset() {
  left_ = timeout_;
  Start();
}

void CTimer::Start() {
  start_ = NowSeconds();
  running_ = true;
}

CTimerManager::CTimerManager(unsigned count) {
  timers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) timers_.push_back(std::make_unique<CTimer>());
}

void CTimerManager::Activate(int index) {
  for (auto& timer : timers_) timer->Stop();
  current_ = index;
  GetTimer(index)->Start();
}

CTimer* CTimerManager::Current() {
  if (current_ < 0) return nullptr;
  return GetTimer(current_);
}
