#pragma once
// Check statuses of parts and messages, the one order of severity they are
// ranked by, and the actions a policy takes on a part of a given status.
#include <cstdint>
#include <set>

enum CheckStatus : int32_t {
  CS_CLEAN = 0,
  CS_CURED = 1,
  CS_SUSPICION = 2,
  CS_PROTECTED = 3,
  CS_ERROR = 4,
  CS_FILTERED = 5,
  CS_DETECTED = 6,
};

// How bad a status is. The codes are the severity order: a group's worst
// status is the greatest code folded into it, and every place that picks
// the status standing for several (a message, a forwarded message taken
// apart, a part read in several ways) ranks them by this and nothing else.
// A part that could not be checked (ERROR) or looked into (PROTECTED) may
// hold anything the engine would find, so it outranks a suspicion. (What a
// group reports lets a FILTERED part give way to the others:
// CPolicyGroup::ReportedStatus.)
constexpr int32_t CheckSeverity(int32_t status) { return status; }
constexpr bool MoreSevere(int32_t status, int32_t than) { return CheckSeverity(status) > CheckSeverity(than); }

// A cure made on one reading of a part (one decoding of it, one part of a
// forwarded message inside it) covers that reading only: ranked beside
// another reading that found something, or where the cured bytes cannot be
// written back, it counts as what it also is, a detection.
constexpr int32_t AsFound(int32_t status) { return status == CS_CURED ? CS_DETECTED : status; }

using CheckStatusSet = std::set<int32_t>;

enum PolicyAction : int32_t {
  ACTION_PASS = 0,
  ACTION_REMOVE = 1,
  ACTION_CURE = 2,
  ACTION_PLACEHOLDER = 3,
};
