// Where a body holds blocks that readers decode as parts of their own.
#include "gateway/analysis/embedded_blocks.h"

#include <algorithm>
#include <iterator>

#include "gateway/core/strings.h"
#include "gateway/mime/mime_codecs.h"
#include "gateway/mime/mime_decoder.h"
#include "gateway/mime/mime_header.h"

#include "bases/modules/readings.h"

namespace {

constexpr std::string_view kEncodingField = "content-transfer-encoding:";

// A line that begins a header written out in a body, for readers that look
// for one there.
bool IsWrittenField(std::string_view line) {
  static constexpr std::string_view kNames[] = READING_WRITTEN_FIELD_NAMES;
  // Most body lines begin with none of the names' first letters: they fail
  // at that byte, with no call per name and no walk to a colon.
  if (line.empty()) return false;
  const char first = ToLowerChar(line[0]);
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](std::string_view written) { return written[0] == first && IsFieldNamed(line, written); });
}

// The encodings a field line names that some reader decodes ("7bit" and
// the like add nothing to the body as it stands); empty for none.
MimeParameters DecodedEncodings(std::string_view line) {
  const std::string_view value = line.substr(kEncodingField.size());
  MimeParameters encodings;
  ParseTransferEncoding(value, encodings);
  const std::string* own = FirstMimeParameter(encodings, "encoding");
  if (own != nullptr && !ReadersDecode(*own)) encodings.clear();
  ParseReaderEncodings(value, encodings);
  return encodings;
}

bool IsEmptyLine(std::string_view line) { return line.find_first_not_of("\r\n") == std::string_view::npos; }

}  // namespace

void CEmbeddedBlocks::Clear(bool hunt) {
  blocks_.clear();
  pending_.reset();
  starting_.reset();
  written_open_ = SIZE_MAX;
  hunt_ = hunt;
  uuencode_open_ = SIZE_MAX;
  binhex_open_ = SIZE_MAX;
  yenc_open_ = SIZE_MAX;
  all_kept_ = true;
}

bool CEmbeddedBlocks::Room() {
  if (blocks_.size() < kMaxBlocks) return true;
  all_kept_ = false;
  return false;
}

void CEmbeddedBlocks::OpenBlock(size_t& open, const char* encoding, const Position& here) {
  // The block before ends where this one begins: each byte is decoded in
  // one block of a kind, and a text of thousands of such lines costs what
  // its length does, not the square of it.
  const std::streamoff at = here();
  if (open != SIZE_MAX) blocks_[open].end = at;
  open = SIZE_MAX;
  if (!Room()) return;
  open = blocks_.size();
  blocks_.push_back({at, kToTheEnd, {{"reader_encoding", encoding}}});
}

void CEmbeddedBlocks::CloseAt(const Position& here) {
  if (written_open_ != SIZE_MAX) blocks_[written_open_].end = here();
  written_open_ = SIZE_MAX;
}

void CEmbeddedBlocks::Line(std::string_view line, const Position& here) {
  if (starting_) {
    if (Room()) {
      written_open_ = blocks_.size();
      blocks_.push_back({here(), kToTheEnd, std::move(*starting_)});
    }
    starting_.reset();
  }
  if (hunt_) {
    if (uuencode_open_ != SIZE_MAX && line.starts_with("end")) {
      blocks_[uuencode_open_].end = here();
      uuencode_open_ = SIZE_MAX;
    } else if (uuencode_open_ == SIZE_MAX && line.starts_with("begin") && Room()) {
      uuencode_open_ = blocks_.size();
      blocks_.push_back({here(), kToTheEnd, {{"reader_encoding", "x-uue"}}});
    } else if (IsBinHexCommentLine(line)) {
      OpenBlock(binhex_open_, "binhex", here);
    } else if (IsYencBeginLine(line)) {
      OpenBlock(yenc_open_, "x-yenc", here);
    }
  }
  if (StartsWithNoCase(line, kEncodingField)) {
    CloseAt(here);
    pending_ = DecodedEncodings(line);
    return;
  }
  // Another field of the header keeps the encoding named so far.
  if (IsWrittenField(line)) {
    CloseAt(here);
    if (!pending_) pending_.emplace();
    return;
  }
  if (pending_ && IsEmptyLine(line)) {
    starting_ = std::move(pending_);
    pending_.reset();
    return;
  }
  if (line.starts_with("--")) CloseAt(here);
}
