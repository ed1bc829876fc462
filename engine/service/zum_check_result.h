// The result of one check through the engine facade, owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Result codes of a check: what the engine's status word of the scanned file
// became in the scanning child.
enum ZumCheckCode : int32_t {
  kZumClean = 0,
  kZumInfected = 1,       // status 0x4, or 0x10 (detected, not every detection cured)
  kZumCured = 2,          // status 0x8: every detection cured
  kZumDetected = 3,       // status 0x20
  kZumCuredCopy = 4,      // status 0x1020, or the object was copied to the cure folder before its cure
  kZumSuspicion = 5,      // status 0x40
  kZumWarning = 6,        // status 0x80
  kZumProtected = 7,      // status 0x100
  kZumNotHandled = 8,     // status 0x200: an object inside could not be handled
  kZumDetectedName = 9,   // status 0x400
  kZumError = 10,         // status 0x800, an engine failure, or a status that carries no verdict
};

struct ZumCheckResult {
  int32_t FirstWord = 0;
  int32_t ResultCode = kZumClean;
  // Detection names (names of the matching records), in the engine's order.
  std::vector<std::string> Warnings;
  std::vector<std::string> VirusNames;
  std::vector<std::string> Suspicions;
  std::vector<std::string> CuredObjects;

  void Clear() {
    FirstWord = 0;
    ResultCode = kZumClean;
    Warnings.clear();
    VirusNames.clear();
    Suspicions.clear();
    CuredObjects.clear();
  }
};
