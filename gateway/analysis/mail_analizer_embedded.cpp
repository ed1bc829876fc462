// The check of the blocks of a body that other readers decode as parts of
// their own (CEmbeddedBlocks): each block is copied out of the body's file
// and checked as a body with the encoding its field named.
#include <algorithm>
#include <fstream>

#include "gateway/analysis/mail_analizer.h"

namespace {

// Copies bytes [start, end) of the file (to its end for kToTheEnd) into a
// new file; false when that cannot be done.
bool CopyRange(const std::string& path, std::streamoff start, std::streamoff end, const std::string& target) {
  std::ifstream in(path, std::ios::binary);
  std::ofstream out;
  OpenForWriting(out, target);
  if (!in || !out || !in.seekg(start)) return false;
  char block[16384];
  for (std::streamoff left = end == CEmbeddedBlocks::kToTheEnd ? -1 : end - start; left != 0;) {
    const std::streamsize want =
        left < 0 ? static_cast<std::streamsize>(sizeof block) : std::min<std::streamoff>(left, sizeof block);
    in.read(block, want);
    if (in.gcount() == 0) break;
    out.write(block, in.gcount());
    if (left > 0) left -= in.gcount();
  }
  return CloseWritten(out, target) && !in.bad();
}

}  // namespace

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
    if (CopyRange(body_file_, block.start, block.end, file)) {
      CheckBody(file, parameters, nullptr, other, 0);
    } else {
      other.status = CS_ERROR;
      other.scan_result = vorn::lang_context("SCAN_RESULT", "ERROR");
      other.reason = kUnwrittenPartReason;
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
