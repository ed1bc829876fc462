#pragma once
// The gateway's reading of the engine's one table of results
// (engine/service/zum_check_verdict.h): the check status of each result code
// of a check, and the reason an administrator reads.
#include <cstdint>
#include <string>

// What the gateway makes of one engine result. How bad it is follows from
// the status (CheckSeverity); nothing else ranks an engine result.
struct EngineVerdict {
  int32_t status;  // CheckStatus
  // The engine's own word for a result that is no plain verdict (encrypted,
  // corrupted, not completely checked, an unknown code); empty for clean,
  // cured, suspicious and detected objects. The administrator reads it even
  // where the policy takes the object for an error.
  std::string reason;
  // The engine's word on the object's own bytes, which no reader takes
  // apart either (corrupted, encrypted, a piece of a split archive):
  // another reader's reading that gets it is dropped, as that reader makes
  // nothing of those bytes. A check cut short (not completely checked, an
  // entry packed by a method the engine does not unpack, an unknown code)
  // is none: what was not read is not clean in any reading.
  bool damage = false;
};

// The verdict of an engine result code (ZumCheckCode); a code the table does
// not know is ERROR.
EngineVerdict VerdictOfEngineResult(int32_t code);
