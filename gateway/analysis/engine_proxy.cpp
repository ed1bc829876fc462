// CBasicAVProxy: the time left for the checks of one message.
#include "gateway/analysis/engine_proxy.h"

#include "gateway/core/clock.h"

namespace {
constexpr int64_t kMsPerSecond = 1000;
}  // namespace

void CBasicAVProxy::StartMessageClock() {
  deadline_ms_ = timeout_ > 0 ? NowMonotonicMs() + timeout_ * kMsPerSecond : 0;
}

CBasicAVProxy::CheckTime CBasicAVProxy::NextCheckTime() const {
  CheckTime time;
  time.seconds = timeout_ > 0 ? static_cast<uint32_t>(timeout_) : 0;
  if (time.seconds == 0 || deadline_ms_ == 0) return time;
  const int64_t left = deadline_ms_ - NowMonotonicMs();
  if (left <= 0) {
    time.seconds = 0;
    time.spent = true;
    return time;
  }
  // Whole seconds, rounded up: the engine's alarm counts seconds.
  const int64_t seconds = (left + kMsPerSecond - 1) / kMsPerSecond;
  if (seconds < timeout_) {
    time.seconds = static_cast<uint32_t>(seconds);
    time.cut = true;
  }
  return time;
}

std::string CBasicAVProxy::MessageTimeOutReason() const {
  return "the check of the message timed out after " + std::to_string(timeout_) + " s";
}
