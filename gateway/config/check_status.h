#pragma once
// Check statuses of parts and messages, and the actions a policy takes on a
// part of a given status.
#include <cstdint>

enum CheckStatus : int32_t {
  CS_CLEAN = 0,
  CS_CURED = 1,
  CS_SUSPICION = 2,
  CS_PROTECTED = 3,
  CS_ERROR = 4,
  CS_FILTERED = 5,
  CS_DETECTED = 6,
};

enum PolicyAction : int32_t {
  ACTION_PASS = 0,
  ACTION_REMOVE = 1,
  ACTION_CURE = 2,
  ACTION_PLACEHOLDER = 3,
};
