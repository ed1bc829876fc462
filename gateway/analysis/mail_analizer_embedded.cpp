// The check of the blocks of a body that other readers decode as parts of
// their own (CEmbeddedBlocks): each block is copied out of the body's file
// and checked as a body with the encoding its field named.
#include "gateway/analysis/mail_analizer.h"

void CMailAnalizer::CheckEmbeddedBlocks(PartCheck& check) {
  // A malformed part is not taken apart in any reading: it takes the error
  // action as it stands.
  if (check.malformed_reason != nullptr) return;
  for (const CEmbeddedBlocks::Block& block : embedded_.blocks()) {
    if (check.status == CS_DETECTED) return;
    if (block.end == block.start) continue;
    CheckBodyRange(body_file_, block.start, block.end, {{"encoding", block.encoding}}, "_E_",
                   "a block of the part as other readers decode it", check, 0);
  }
  // Blocks past the limit were not looked at: the body is not checked whole.
  if (embedded_.overflowed() && check.status != CS_DETECTED) {
    PartCheck other;
    CheckBody(body_file_, parameters_, mime_malformed::kTooManyParts, other, 0);
    TakeWorseCheck(check, other);
  }
}
