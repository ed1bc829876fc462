// The result of one check through the engine facade, owned by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Result codes of a check: what the engine's status word of the scanned file
// became in the scanning child.
enum ZumCheckCode : int32_t {
  kZumClean = 0,
  kZumInfected = 1,            // detected (zumstatus::kDetected or kPartlyCured)
  kZumCured = 2,               // every detection cured (zumstatus::kCured)
  kZumCureFailed = 3,          // zumstatus::kCureFailed
  kZumCureFailedOrCopied = 4,  // kCureFailed with kUnhandled; or copied to the cure folder for its cure
  kZumWarning = 5,             // zumstatus::kWarning
  kZumSuspicion = 6,           // zumstatus::kSuspicion
  kZumProtected = 7,           // zumstatus::kProtected
  kZumCorrupted = 8,           // zumstatus::kCorrupted
  kZumDeleted = 9,             // zumstatus::kDeleted
  kZumError = 10,              // zumstatus::kError, an engine failure, or a status with no verdict
  kZumUnsupportedMethod = 11,  // zumstatus::kUnsupportedMethod: an entry the engine could not unpack
  kZumArchivePiece = 12,       // zumstatus::kArchivePiece: one piece of a split archive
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
