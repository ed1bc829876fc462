// ZumEngineError and the texts of the engine's error codes.
#include "engine/service/zum_engine_error.h"

#include <cstdio>
#include <cstring>
#include <utility>

// Builds engine errors and gives the texts for their codes. An error made from a code alone also
// prints a line to standard output, while one with a message prints nothing. System goes through
// the second form, so it stays silent too.
ZumEngineError::ZumEngineError(int32_t code) : code_(code) {
  std::fputs("ERR\n", stdout);
  std::fflush(stdout);
}

ZumEngineError::ZumEngineError(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}

ZumEngineError ZumEngineError::System(int error) {
  // Keeps both the text and the number, so a catcher can still tell system errors apart.
  ZumEngineError failure(kZeSystem, std::strerror(error));
  failure.system_error_ = error;
  return failure;
}

// Codes are compared as unsigned: a signed -2147483647 arrives as 0x80000001, "File not found".
// The texts are literals and must not be freed.
const char* GetEngineErrorText(uint32_t code) {
  switch (code) {
    case 0:
      return "No error";
    case 0x80000000:
      return "Unexpected error";
    case 0x80000001:
      return "File not found";
    case 0x80000002:
      return "Directory not found";
    case 0x80000003:
      return "Bad format";
    case 0x80000004:
      return "Corrupted AV base";
    case 0x80000005:
      return "Integrity check failed";
    case 0x80000006:
      return "Buffer too small";
    case 0x80000007:
      return "Invalid argument";
    case 0x80000008:
      return "Engine already created";
    case 0x80000009:
      return "Engine not ready";
    case 0x8000000a:
      return "Engine is busy";
    case 0x8000000b:
      return "Permission denied";
    case 0x8000000c:
      return "Out of memory";
    case 0x8000000f:
      return "Scan error";
    default:
      return "Unknown error";
  }
}
