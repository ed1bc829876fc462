#include "gateway/analysis/engine_verdict.h"

#include "engine/service/zum_check_result.h"
#include "gateway/config/check_status.h"

namespace {

struct Row {
  ZumCheckCode code;
  CheckStatus status;
  const char* reason;
};

// The engine's status word does not say which of its limits stopped a
// check, nor whether a module failed: kZumError says only that the object was
// not checked to its end.
constexpr char kNotCompletelyChecked[] =
    "not completely checked (a size, depth or time limit of the engine was reached, or a module failed)";

constexpr Row kVerdicts[] = {
    {kZumClean, CS_CLEAN, ""},
    {kZumInfected, CS_DETECTED, ""},
    {kZumCured, CS_CURED, ""},
    {kZumCureFailed, CS_DETECTED, ""},
    {kZumCureFailedOrCopied, CS_DETECTED, ""},
    {kZumWarning, CS_SUSPICION, ""},
    {kZumSuspicion, CS_SUSPICION, ""},
    {kZumProtected, CS_PROTECTED, "encrypted"},
    {kZumCorrupted, CS_ERROR, "corrupted"},
    {kZumDeleted, CS_DETECTED, ""},
    {kZumError, CS_ERROR, kNotCompletelyChecked},
    {kZumUnsupportedMethod, CS_ERROR, "unsupported compression method"},
    {kZumArchivePiece, CS_ERROR, "a piece of a split archive"},
};

}  // namespace

EngineVerdict VerdictOfEngineResult(int32_t code) {
  for (const Row& row : kVerdicts) {
    if (row.code == code) return {row.status, row.reason};
  }
  return {CS_ERROR, "unknown engine result " + std::to_string(code)};
}
