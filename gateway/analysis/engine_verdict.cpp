// The check status and reason of an engine result code.
#include "gateway/analysis/engine_verdict.h"

#include "engine/service/zum_check_verdict.h"
#include "gateway/config/check_status.h"

// The engine's verdicts are the gateway's check statuses, in its order.
static_assert(static_cast<int32_t>(ZumVerdict::kClean) == CS_CLEAN);
static_assert(static_cast<int32_t>(ZumVerdict::kCured) == CS_CURED);
static_assert(static_cast<int32_t>(ZumVerdict::kSuspicion) == CS_SUSPICION);
static_assert(static_cast<int32_t>(ZumVerdict::kProtected) == CS_PROTECTED);
static_assert(static_cast<int32_t>(ZumVerdict::kError) == CS_ERROR);
static_assert(static_cast<int32_t>(ZumVerdict::kDetected) == CS_DETECTED);

EngineVerdict VerdictOfEngineResult(int32_t code) {
  const bool damage = code == kZumCorrupted || code == kZumProtected || code == kZumArchivePiece;
  if (const ZumResultRow* row = FindZumResult(code)) return {static_cast<int32_t>(row->verdict), row->reason, damage};
  return {CS_ERROR, "unknown engine result " + std::to_string(code)};
}
