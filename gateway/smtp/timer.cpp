#include "gateway/smtp/timer.h"

#include "gateway/core/clock.h"

namespace {
time_t NowSeconds() { return static_cast<time_t>(NowMonotonicMs() / 1000); }
}  // namespace

CTimer::CTimer(int seconds) : m_left(seconds), m_timeout(seconds), m_start(NowSeconds()), m_running(true) {}

void CTimer::SetTimeout(int seconds) {
  m_timeout = seconds;
  m_left = seconds;
}

int CTimer::Update() {
  const time_t now = NowSeconds();
  if (m_running) m_left -= static_cast<int>(now - m_start);
  m_start = now;
  m_running = true;
  return m_left;
}

void CTimer::Reset() {
  m_left = m_timeout;
  Start();
}

void CTimer::Start() {
  m_start = NowSeconds();
  m_running = true;
}

CTimerManager::CTimerManager(unsigned count) {
  m_timers.reserve(count);
  for (unsigned i = 0; i < count; ++i) m_timers.push_back(std::make_unique<CTimer>());
}

void CTimerManager::Activate(int index) {
  for (auto& timer : m_timers) timer->Stop();
  m_current = index;
  GetTimer(index)->Start();
}

CTimer* CTimerManager::Current() {
  if (m_current < 0) return nullptr;
  return GetTimer(m_current);
}
