// CCrlfWriter: line ends made CR LF, and long lines folded at a blank or
// broken between characters.
#include "gateway/mime/crlf_writer.h"

namespace {
constexpr size_t kFlushSize = 16384;
constexpr size_t kMaxContinuation = 3;  // bytes after a UTF-8 lead byte

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }
bool IsLead(char c) { return static_cast<unsigned char>(c) >= 0xc0; }

// From the "=?" at start: the length of the encoded word there, 0 when the
// bytes there are no encoded word, npos when the line ends inside one that
// may still be whole ("=?charset?e?text?=", no blank or control inside).
size_t EncodedWordLength(std::string_view line, size_t start) {
  int field = 0;  // charset, encoding, text
  size_t field_start = start + 2;
  for (size_t i = field_start; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c <= ' ' || c == 127) return 0;
    if (c != '?') continue;
    if (field == 2) {
      if (i + 1 == line.size()) return std::string_view::npos;
      return line[i + 1] == '=' ? i + 2 - start : 0;
    }
    if (i == field_start || (field == 1 && i != field_start + 1)) return 0;
    ++field;
    field_start = i + 1;
  }
  return std::string_view::npos;
}

// Where an encoded word that runs up to the end of the line begins; npos
// when the line does not end inside one.
size_t OpenEncodedWord(std::string_view line) {
  for (size_t i = 0; i + 1 < line.size();) {
    if (line[i] != '=' || line[i + 1] != '?') {
      ++i;
      continue;
    }
    const size_t length = EncodedWordLength(line, i);
    if (length == std::string_view::npos) return i;
    i += length == 0 ? 1 : length;
  }
  return std::string_view::npos;
}

// Where a line without a blank is broken before next joins it: at its end,
// unless next continues a UTF-8 character (the break goes before that
// character's lead byte) or the line ends inside an encoded word (the break
// goes before the word) that does not fill the line alone.
size_t BreakPoint(std::string_view line, char next) {
  size_t at = line.size();
  if (IsContinuation(next)) {
    size_t lead = at;
    while (lead > 0 && at - lead < kMaxContinuation && IsContinuation(line[lead - 1])) --lead;
    if (lead > 1 && IsLead(line[lead - 1])) at = lead - 1;
  }
  const size_t word = OpenEncodedWord(line.substr(0, at));
  if (word != std::string_view::npos && line.find_first_not_of(" \t") < word) at = word;
  return at;
}
}  // namespace

void CCrlfWriter::PutLineEnd() {
  buffer_ += "\r\n";
  line_start_ = buffer_.size();
  at_line_start_ = true;
  if (line_start_ >= kFlushSize) Flush();
}

void CCrlfWriter::PutText(char c) {
  if (buffer_.size() - line_start_ >= kMaxLine) Fold(c);
  buffer_ += c;
  at_line_start_ = false;
}

void CCrlfWriter::Fold(char next) {
  // At the last blank of the line, which then opens the next one (RFC 5322
  // folding); a line without one is broken and the next opens with a blank,
  // as Postfix breaks a line too long for the next hop.
  const std::string_view line = std::string_view(buffer_).substr(line_start_);
  const size_t blank = line.find_last_of(" \t");
  if (blank != std::string_view::npos && blank > 0) {
    buffer_.insert(line_start_ + blank, "\r\n");
    line_start_ += blank + 2;
  } else {
    const size_t at = line_start_ + BreakPoint(line, next);
    buffer_.insert(at, "\r\n ");
    line_start_ = at + 2;
  }
  ++folds_;
}

void CCrlfWriter::Write(std::string_view text) {
  if (Failed()) return;
  for (const char c : text) {
    if (pending_cr_) {
      pending_cr_ = false;
      PutLineEnd();
      if (c == '\n') continue;
    }
    if (c == '\r') {
      pending_cr_ = true;
    } else if (c == '\n') {
      PutLineEnd();
    } else {
      if (static_cast<unsigned char>(c) > 127) eight_bit_ = true;
      PutText(c);
    }
  }
}

void CCrlfWriter::Flush() {
  if (line_start_ == 0) return;
  const std::string_view lines = std::string_view(buffer_).substr(0, line_start_);
  if (out_ != nullptr) {
    out_->append(lines);
    size_ += lines.size();
  } else if (file_->Write(lines)) {
    size_ += lines.size();
  }
  buffer_.erase(0, line_start_);
  line_start_ = 0;
}

bool CCrlfWriter::Finish() {
  if (pending_cr_ || !at_line_start_) {
    pending_cr_ = false;
    PutLineEnd();
  }
  Flush();
  return file_ == nullptr || file_->Flush();
}
