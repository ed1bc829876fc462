// CCrlfWriter: line ends made CR LF, and long lines folded at a blank.
#include "gateway/mime/crlf_writer.h"

namespace {
constexpr size_t kFlushSize = 16384;
}  // namespace

void CCrlfWriter::PutLineEnd() {
  buffer_ += "\r\n";
  line_start_ = buffer_.size();
  at_line_start_ = true;
  if (line_start_ >= kFlushSize) Flush();
}

void CCrlfWriter::PutText(char c) {
  if (buffer_.size() - line_start_ >= kMaxLine) Fold();
  buffer_ += c;
  at_line_start_ = false;
}

void CCrlfWriter::Fold() {
  // At the last blank of the line, which then opens the next one (RFC 5322
  // folding); a line without one is broken and the next opens with a blank,
  // as Postfix breaks a line too long for the next hop.
  const size_t blank = buffer_.find_last_of(" \t");
  if (blank != std::string::npos && blank > line_start_) {
    buffer_.insert(blank, "\r\n");
    line_start_ = blank + 2;
  } else {
    buffer_ += "\r\n ";
    line_start_ = buffer_.size() - 1;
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
  if (line_start_ != 0 && file_.Write(std::string_view(buffer_).substr(0, line_start_))) size_ += line_start_;
  buffer_.erase(0, line_start_);
  line_start_ = 0;
}

bool CCrlfWriter::Finish() {
  if (pending_cr_ || !at_line_start_) {
    pending_cr_ = false;
    PutLineEnd();
  }
  Flush();
  return file_.Flush();
}
