// What the engine met on the system, rather than in the object, while it
// checked one: the first shortage (no descriptor, memory or room) or I/O
// error of a call it could not do without. An object read or unpacked past
// such a failure was not seen whole, whatever the scan then made of it: the
// scan server reports the failure instead of the scan's result.
#pragma once

#include <cerrno>
#include <utility>

#include "common/shortage.h"

namespace zumio {

inline int& SystemFailureSlot() {
  static int first = 0;
  return first;
}

// Keeps the first shortage or I/O error since the last take; any other error
// (a name that is not there, a file that is no regular one) belongs to the
// object and is the scan's to judge.
inline void NoteSystemFailure(int error) {
  if (IsShortageOrIoError(error) && SystemFailureSlot() == 0) SystemFailureSlot() = error;
}

// The error noted since the last take (0: none), and a clean slate.
inline int TakeSystemFailure() { return std::exchange(SystemFailureSlot(), 0); }

}  // namespace zumio
