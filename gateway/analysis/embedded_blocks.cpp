// Where a body holds blocks that readers decode as parts of their own.
#include "gateway/analysis/embedded_blocks.h"

#include "gateway/mime/mime_decoder.h"
#include "gateway/mime/mime_header.h"

namespace {

constexpr std::string_view kEncodingField = "content-transfer-encoding:";

// The encoding a field line names, when the gateway decodes it ("7bit" and
// the like add nothing to the body as it stands).
std::string DecodedEncoding(std::string_view line) {
  std::string_view value = line.substr(kEncodingField.size());
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  value = value.substr(first);
  value = value.substr(0, value.find_first_of(" \t;\r\n"));
  CMimeDecoder::encoder_t encoder = nullptr;
  CMimeDecoder::decoder_t decoder = nullptr;
  if (!CMimeDecoder::FindByName(ReaderCodecName(value), encoder, decoder)) return {};
  return std::string(value);
}

bool IsEmptyLine(std::string_view line) { return line.find_first_not_of("\r\n") == std::string_view::npos; }

}  // namespace

void CEmbeddedBlocks::Clear() {
  blocks_.clear();
  pending_.clear();
  starting_.clear();
  open_ = false;
  overflowed_ = false;
}

void CEmbeddedBlocks::CloseAt(const Position& here) {
  if (open_) blocks_.back().end = here();
  open_ = false;
}

void CEmbeddedBlocks::Line(std::string_view line, const Position& here) {
  if (!starting_.empty()) {
    blocks_.push_back({here(), kToTheEnd, std::move(starting_)});
    starting_.clear();
    open_ = true;
  }
  if (StartsWithNoCase(line, kEncodingField)) {
    CloseAt(here);
    pending_ = DecodedEncoding(line);
    return;
  }
  if (!pending_.empty() && IsEmptyLine(line)) {
    if (blocks_.size() == kMaxBlocks) {
      overflowed_ = true;
    } else {
      starting_ = std::move(pending_);
    }
    pending_.clear();
    return;
  }
  if (line.starts_with("--")) CloseAt(here);
}
