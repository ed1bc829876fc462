#include "gateway/mime/crlf_writer.h"

namespace {
constexpr size_t kFlushSize = 16384;
}  // namespace

void CCrlfWriter::Put(char c) {
  buffer_ += c;
  if (buffer_.size() >= kFlushSize) Flush();
}

void CCrlfWriter::Write(std::string_view text) {
  if (Failed()) return;
  for (const char c : text) {
    if (pending_cr_) {
      pending_cr_ = false;
      Put('\r');
      Put('\n');
      at_line_start_ = true;
      if (c == '\n') continue;
    }
    if (c == '\r') {
      pending_cr_ = true;
    } else if (c == '\n') {
      Put('\r');
      Put('\n');
      at_line_start_ = true;
    } else {
      if (static_cast<unsigned char>(c) > 127) eight_bit_ = true;
      Put(c);
      at_line_start_ = false;
    }
  }
}

void CCrlfWriter::Flush() {
  if (!buffer_.empty() && file_.Write(buffer_)) size_ += buffer_.size();
  buffer_.clear();
}

bool CCrlfWriter::Finish() {
  if (pending_cr_ || !at_line_start_) {
    pending_cr_ = false;
    Put('\r');
    Put('\n');
    at_line_start_ = true;
  }
  Flush();
  return file_.Flush();
}
