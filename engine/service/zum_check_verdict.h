// The engine's results in one order of severity and one translation: the
// result code a scan's status word or a remote daemon's reply becomes, and
// the verdict and reason each result code stands for. The scan server, the
// network client and the gateway's verdict table all read them here.
#pragma once

#include <cstdint>

#include "engine/core/engine/zum_av_engine.h"
#include "engine/service/zum_check_result.h"

// What a result code stands for. The values are the gateway's check
// statuses and their order is its order of severity: a result that could not
// be checked (kError) or looked into (kProtected) may hide anything the
// engine would find, so it outranks a suspicion; a detection outranks all.
// (The gateway's filtered status, 5, is the gateway's own.)
enum class ZumVerdict : int32_t {
  kClean = 0,
  kCured = 1,
  kSuspicion = 2,
  kProtected = 3,
  kError = 4,
  kDetected = 6,
};

struct ZumResultRow {
  ZumCheckCode code;
  ZumVerdict verdict;
  // The engine status bits (zumstatus) that give the code, all of them
  // together; 0 for none.
  uint32_t status_bits;
  // The final scan reply of a remote daemon that gives the code; 0 for none.
  int remote_reply;
  // The engine's word for a result that is no plain verdict (encrypted,
  // corrupted, not completely checked); empty for the others, whose names
  // say enough.
  const char* reason;
};

// The engine's status word does not say which of its limits stopped a
// check, nor whether a module failed: kZumError says only that the object was
// not checked to its end.
inline constexpr char kZumNotCompletelyChecked[] =
    "not completely checked (a size, depth or time limit of the engine was reached, or a module failed)";

// Most severe first; within one verdict, the first row that matches names
// the result.
inline constexpr ZumResultRow kZumResults[] = {
    {kZumCureFailedOrCopied, ZumVerdict::kDetected, zumstatus::kCureFailed | zumstatus::kUnhandled, 0, ""},
    {kZumCureFailed, ZumVerdict::kDetected, zumstatus::kCureFailed, 231, ""},
    {kZumInfected, ZumVerdict::kDetected, zumstatus::kDetected, 230, ""},
    {kZumInfected, ZumVerdict::kDetected, zumstatus::kPartlyCured, 0, ""},
    {kZumDeleted, ZumVerdict::kDetected, zumstatus::kDeleted, 0, ""},
    {kZumCorrupted, ZumVerdict::kError, zumstatus::kCorrupted, 234, "corrupted"},
    {kZumArchivePiece, ZumVerdict::kError, zumstatus::kArchivePiece, 0, "a piece of a split archive"},
    {kZumUnsupportedMethod, ZumVerdict::kError, zumstatus::kUnsupportedMethod, 0, "unsupported compression method"},
    {kZumError, ZumVerdict::kError, zumstatus::kError, 241, kZumNotCompletelyChecked},
    {kZumProtected, ZumVerdict::kProtected, zumstatus::kProtected, 240, "encrypted"},
    {kZumWarning, ZumVerdict::kSuspicion, zumstatus::kWarning, 233, ""},
    {kZumSuspicion, ZumVerdict::kSuspicion, zumstatus::kSuspicion, 232, ""},
    {kZumCured, ZumVerdict::kCured, zumstatus::kCured, 221, ""},
    {kZumClean, ZumVerdict::kClean, 0, 220, ""},
};

// The row of a result code; null for a code the engine never gives.
inline const ZumResultRow* FindZumResult(int32_t code) {
  for (const ZumResultRow& row : kZumResults) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// The result code of a scan's status word: the most severe of what it holds
// (ties in the order of the table). A full cure takes the place of its
// detections; a cure beside any other finding counts as what it also is, a
// detection. A status with no verdict (kUnhandled alone) is an error, never
// clean, unless the cure query made the code already (code_before, 4).
inline int32_t ResultOfStatus(uint32_t status, int32_t code_before) {
  using namespace zumstatus;
  if (status == 0) return kZumClean;
  // Every detection cured: the object stands cured, not detected.
  if ((status & kCured) != 0) status &= ~kDetected;
  for (const ZumResultRow& row : kZumResults) {
    if (row.status_bits == 0 || (status & row.status_bits) != row.status_bits) continue;
    const bool cure_beside_finding = (status & kCured) != 0 && row.code != kZumCured;
    return cure_beside_finding && row.verdict != ZumVerdict::kDetected ? kZumInfected : row.code;
  }
  return code_before == kZumCureFailedOrCopied ? code_before : kZumError;
}

// The result code of a remote daemon's final scan reply; -1 for a reply that
// gives none.
inline int32_t ResultOfRemoteReply(int reply) {
  for (const ZumResultRow& row : kZumResults) {
    if (row.remote_reply != 0 && row.remote_reply == reply) return row.code;
  }
  return -1;
}
