// The check of the blocks of a body that other readers decode as parts of
// their own (CEmbeddedBlocks): each block is copied out of the body's file
// and checked as a body with the encoding its field named.
#include <algorithm>
#include <istream>
#include <ostream>

#include "gateway/analysis/mail_analizer.h"

void CMailAnalizer::CheckEmbeddedBlocks(PartCheck& check) {
  // A malformed part is not taken apart in any reading: it takes the error
  // action as it stands.
  if (check.malformed_reason != nullptr) return;
  for (const CEmbeddedBlocks::Block& block : embedded_.blocks()) {
    if (check.status == CS_DETECTED) return;
    if (block.end == block.start) continue;
    const std::string file = temp_files_.MakeName(TempPrefix("_E_"));
    MimeParameters parameters{{"encoding", block.encoding}};
    PartCheck other;
    // Bytes [start, end) of the body (to its end for kToTheEnd).
    const auto copy_range = [&block](std::istream& in, std::ostream& out) {
      if (!in.seekg(block.start)) {
        in.setstate(std::ios::badbit);
        return;
      }
      char bytes[16384];
      for (std::streamoff left = block.end == CEmbeddedBlocks::kToTheEnd ? -1 : block.end - block.start; left != 0;) {
        const std::streamsize want =
            left < 0 ? static_cast<std::streamsize>(sizeof bytes) : std::min<std::streamoff>(left, sizeof bytes);
        in.read(bytes, want);
        if (in.gcount() == 0) break;
        out.write(bytes, in.gcount());
        if (left > 0) left -= in.gcount();
      }
    };
    // A block that cannot be written out is a local failure: nothing
    // reports the ERROR it leaves here.
    if (WriteFromPart(body_file_, file, "a block of the part as other readers decode it", copy_range)) {
      CheckBody(file, parameters, nullptr, other, 0);
    } else {
      other.status = CS_ERROR;
      other.scan_result = vorn::lang_context("SCAN_RESULT", "ERROR");
    }
    temp_files_.RemoveFile(file);
    if (!other.decoded_file.empty()) temp_files_.RemoveFile(other.decoded_file);
    TakeWorseCheck(check, other);
  }
  // Blocks past the limit were not looked at: the body is not checked whole.
  if (embedded_.overflowed() && check.status != CS_DETECTED) {
    PartCheck other;
    CheckBody(body_file_, parameters_, mime_malformed::kTooManyParts, other, 0);
    TakeWorseCheck(check, other);
  }
}
