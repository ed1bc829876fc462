// The raise of the open-file limit and the session counts it can carry.
#include "gateway/daemon/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>

#include "gateway/core/log.h"

// Fits the session counts to the open-file limit. The soft limit is raised first, and
// EffectiveSessionLimits reads whatever is then in force, so the raise has to come before it. Here
// an unreadable limit gives 0, an unlimited one UINT64_MAX, and a refused raise leaves the old
// soft limit as the result.
uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

SessionLimits LimitSessions(uint64_t descriptors, uint32_t incoming, uint32_t outgoing) {
  const uint64_t wanted = (uint64_t{incoming} + outgoing) * kDescriptorsPerSession;
  const uint64_t left = descriptors > kDescriptorsReserved ? descriptors - kDescriptorsReserved : 0;
  if (wanted <= left) return {incoming, outgoing};
  // With 1024 descriptors 960 are left; 300 incoming and 100 outgoing sessions want 1200, so they
  // become 240 and 80. The divisor cannot be 0 here, since wanted is greater than left.
  const auto share = [&](uint32_t count) {
    return static_cast<uint32_t>(std::max<uint64_t>(1, left * count / wanted));
  };
  return {share(incoming), share(outgoing)};
}

SessionLimits EffectiveSessionLimits(uint32_t incoming, uint32_t outgoing) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {incoming, outgoing};
  const SessionLimits effective = LimitSessions(limit.rlim_cur, incoming, outgoing);
  if (effective.incoming == incoming && effective.outgoing == outgoing) return effective;
  // Both managers ask for the same configuration: said once.
  static std::mutex lock;
  static SessionLimits logged{0, 0};
  static uint64_t logged_for = 0;
  std::lock_guard guard(lock);
  // Both configured counts fit in one 64-bit key, so a change of either is logged even when the
  // lowered counts come out the same.
  const uint64_t key = (uint64_t{incoming} << 32) | outgoing;
  if (logged_for != key || logged.incoming != effective.incoming || logged.outgoing != effective.outgoing) {
    LogMessage(kLogWarning, kLogChannelSystem,
               "Open files are limited to %llu: sessions lowered to IncomingSessions=%u (of %u) and "
               "OutgoingSessions=%u (of %u).",
               static_cast<unsigned long long>(limit.rlim_cur), effective.incoming, incoming, effective.outgoing,
               outgoing);
    logged = effective;
    logged_for = key;
  }
  return effective;
}
