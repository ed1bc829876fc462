#include "gateway/mime/crlf_writer.h"

#include <unistd.h>

#include <cerrno>

#include "common/fd_io.h"

namespace {
constexpr size_t kFlushSize = 16384;
}  // namespace

void CCrlfWriter::Put(char c) {
  m_buffer += c;
  if (m_buffer.size() >= kFlushSize) Flush();
}

void CCrlfWriter::Write(std::string_view text) {
  if (m_failed) return;
  for (const char c : text) {
    if (m_pending_cr) {
      m_pending_cr = false;
      Put('\r');
      Put('\n');
      m_at_line_start = true;
      if (c == '\n') continue;
    }
    if (c == '\r') {
      m_pending_cr = true;
    } else if (c == '\n') {
      Put('\r');
      Put('\n');
      m_at_line_start = true;
    } else {
      if (static_cast<unsigned char>(c) > 127) m_8bit = true;
      Put(c);
      m_at_line_start = false;
    }
  }
}

void CCrlfWriter::Flush() {
  if (!m_failed && !m_buffer.empty()) {
    if (WriteAll(m_fd, m_buffer.data(), m_buffer.size()))
      m_size += m_buffer.size();
    else
      m_failed = true;
  }
  m_buffer.clear();
}

bool CCrlfWriter::Finish() {
  if (m_pending_cr || !m_at_line_start) {
    m_pending_cr = false;
    Put('\r');
    Put('\n');
    m_at_line_start = true;
  }
  Flush();
  return !m_failed;
}
