#pragma once
// How many sessions the open-file limit allows. At start the soft limit is
// raised to the hard one; the configured session counts are then lowered to
// what the descriptors left over can carry, so that a client beyond them is
// refused with 421 rather than left without a greeting.
#include <cstdint>

// Each session holds its socket and the queue files it writes or reads.
inline constexpr uint64_t kDescriptorsPerSession = 3;
// What the daemon holds besides its sessions: log, trace, queue folders,
// listening sockets, engine connections of the anti-virus workers.
inline constexpr uint64_t kDescriptorsReserved = 64;

// Raises the soft open-file limit to the hard one; the soft limit in force
// after it.
uint64_t RaiseDescriptorLimit();

// The session counts for a limit of `descriptors` open files: the
// configured ones, or both lowered in proportion when they would need more
// than the limit leaves. Never below 1.
struct SessionLimits {
  uint32_t incoming;
  uint32_t outgoing;
};
SessionLimits LimitSessions(uint64_t descriptors, uint32_t incoming, uint32_t outgoing);

// LimitSessions for the open-file limit in force; logs the lowered counts
// once for each configuration that needs it.
SessionLimits EffectiveSessionLimits(uint32_t incoming, uint32_t outgoing);
