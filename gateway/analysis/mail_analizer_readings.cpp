// The check of what other readers read in a body besides the part itself
// (PartBody): the blocks they decode as parts of their own, each copied out
// of the body's file and checked as a body with the encodings its field
// named, and the stretches they read as parts, each taken apart as they
// read it. Every one of them is another reader's reading (CheckBody's
// extra), and the message has a bound on them all.
#include "gateway/analysis/mail_analizer.h"

void CMailAnalizer::CheckOtherReadings(const std::string& body_file, const PartBody& body,
                                       const MimeParameters& parameters, PartCheck& check, size_t depth) {
  // A malformed part is not taken apart in any reading: it takes the error
  // action as it stands.
  if (check.malformed_reason != nullptr) return;
  // Past the bound no more readings are made: what is left unread was never
  // the message's own.
  const auto go_on = [&] {
    if (check.status == CS_DETECTED || extra_budget_.left == 0) return false;
    --extra_budget_.left;
    return true;
  };
  for (const PartBody::Stretch& stretch : body.stretches()) {
    if (stretch.end == stretch.start) continue;
    if (!go_on()) return;
    const BodyRange range{stretch.start, stretch.end, stretch.header.empty() ? nullptr : &stretch.header};
    CheckBodyRange(body_file, range, stretch.own_parameters ? &parameters : nullptr, "_R_",
                   "a part as other readers read it", check, depth, true);
  }
  for (const CEmbeddedBlocks::Block& block : body.blocks().blocks()) {
    if (block.end == block.start) continue;
    if (!go_on()) return;
    CheckBodyRange(body_file, {block.start, block.end, nullptr}, &block.parameters, "_E_",
                   "a block of the part as other readers decode it", check, depth, true);
  }
}
