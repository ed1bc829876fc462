#include "gateway/smtp/socket_helper.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>

#include "gateway/core/clock.h"
#include "gateway/core/strings.h"
#include "gateway/smtp/smtp_exceptions.h"

namespace {

constexpr size_t kMaxLine = 1000;
constexpr unsigned kDefaultBufferSize = 8192;

enum class Wait { kReady, kTimeout, kFailed };

// Waits for one event on fd; a signal does not end the wait early.
Wait WaitFor(int fd, short events, int timeout_ms) {
  const int64_t deadline = NowMonotonicMs() + timeout_ms;
  for (;;) {
    pollfd p{fd, events, 0};
    const int64_t left = deadline - NowMonotonicMs();
    const int rc = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc > 0) return Wait::kReady;
    if (rc == 0) return Wait::kTimeout;
    if (errno != EINTR) return Wait::kFailed;
  }
}

int SecondsToMs(int seconds) { return seconds > 0 ? seconds * 1000 : 0; }

}  // namespace

bool CSocketHelper::SetBufferSize(unsigned size) {
  if (size == 0) return true;
  m_input.reset();
  m_input_size = 0;
  m_input_offset = 0;
  m_input.reset(new (std::nothrow) char[size]());
  if (!m_input) return false;
  m_input_size = size;
  return true;
}

int CSocketHelper::RecvWithTimeout(char* buffer, int size, int seconds) {
  return RecvWithTimeoutMs(buffer, size, SecondsToMs(seconds));
}

int CSocketHelper::RecvWithTimeoutMs(char* buffer, int size, int timeout_ms) {
  switch (WaitFor(m_read_fd, POLLIN, timeout_ms)) {
    case Wait::kFailed:
      throw ESockErr(FormatString("421 Read: an error occured on select call, errno=%d.", errno));
    case Wait::kTimeout:
      throw ESMTPTimeout("421 Read: read timeout.");
    case Wait::kReady:
      break;
  }
  ssize_t got;
  do {
    got = recv(m_read_fd, buffer, static_cast<size_t>(size), 0);
  } while (got < 0 && errno == EINTR);
  if (got == 0) throw ESockErr("421 Read: connection closed by remote host.");
  if (got < 0) throw ESockErr(FormatString("421 Read: an error occured on recv call, errno=%d.", errno));
  return static_cast<int>(got);
}

void CSocketHelper::RefuseLine(unsigned scanned, bool line_ended) {
  std::memmove(m_input.get(), m_input.get() + scanned, m_input_offset - scanned);
  m_input_offset -= scanned;
  m_skip_line = !line_ended;
}

bool CSocketHelper::ScanBuffered(std::string& line, bool keep_crlf) {
  bool line_end = false;
  unsigned pos = 0;
  while (pos < m_input_offset && !line_end) {
    const char c = m_input[pos++];
    if (m_skip_line) {
      // The rest of a refused line: its end still tells whether the next
      // line starts after a CR LF.
      if (c == '\n') {
        m_skip_line = false;
        m_start_bare = m_cr_run == 0;
      }
      m_cr_run = c == '\r' ? m_cr_run + 1 : 0;
      continue;
    }
    if (c == '\0') {
      RefuseLine(pos, false);
      throw ESMTP500_2();
    }
    if (c == '\r') {
      // CRs count once it is known what follows them, also when that comes
      // in a later segment: before an LF they are part of the line end.
      ++m_cr_run;
      continue;
    }
    if (c == '\n') {
      m_end_crs = m_cr_run;
      if (keep_crlf) line += "\r\n";
      line_end = true;
    } else {
      line.append(m_cr_run, '\r');
      line += c;
    }
    m_cr_run = 0;
    if (line.size() > kMaxLine) {
      RefuseLine(pos, line_end);
      throw ESMTP500_1();
    }
  }
  std::memmove(m_input.get(), m_input.get() + pos, m_input_offset - pos);
  m_input_offset -= pos;
  assert(m_input_offset <= m_input_size);
  return line_end;
}

std::string CSocketHelper::ReadLineBefore(bool keep_crlf, int64_t deadline_ms) {
  if (m_input_size == 0 && !SetBufferSize(kDefaultBufferSize)) throw std::bad_alloc();
  std::string line;
  m_start_bare = m_end_crs == 0;
  const int64_t deadline = NowMonotonicMs() + SecondsToMs(m_read_timeout);
  for (;;) {
    if (m_input_offset > 0 && ScanBuffered(line, keep_crlf)) return line;
    int slice = m_slice_ms;
    if (deadline_ms != 0) {
      const int64_t left = deadline_ms - NowMonotonicMs();
      if (left <= 0) throw ESMTPTimeout("421 Answer timeout.");
      slice = static_cast<int>(std::min<int64_t>(slice, left));
    }
    try {
      const int got =
          RecvWithTimeoutMs(m_input.get() + m_input_offset, static_cast<int>(m_input_size - m_input_offset), slice);
      m_input_offset += static_cast<unsigned>(got);
      assert(m_input_offset <= m_input_size);
    } catch (const ESMTPTimeout&) {
      if (NowMonotonicMs() > deadline) {
        DiscardInput();
        throw;
      }
    }
    if (IsAborted()) {
      DiscardInput();
      throw EProtoBreak();
    }
  }
}

void CSocketHelper::SendBuffer(const char* data, unsigned length, int seconds) {
  unsigned sent = 0;
  while (sent < length) {
    switch (WaitFor(m_write_fd, POLLOUT, SecondsToMs(seconds))) {
      case Wait::kFailed:
        throw ESockErr(FormatString("421 Send: an error occured on select call, errno=%d.", errno));
      case Wait::kTimeout:
        throw ESMTPTimeout("421 Send: send timeout.");
      case Wait::kReady:
        break;
    }
    // MSG_NOSIGNAL: a peer that went away must give an error, not SIGPIPE.
    // MSG_DONTWAIT: writable only means some room; a blocking send of more
    // than that would wait for the peer without the time-out.
    const ssize_t n = send(m_write_fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == 0) throw ESockErr("421 Send: connection closed by remote host.");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw ESockErr(FormatString("421 Send: an error occured on send call, errno=%d.", errno));
    }
    sent += static_cast<unsigned>(n);
  }
}

bool CSocketHelper::Send(const std::string& text, int seconds) {
  SendBuffer(text.data(), static_cast<unsigned>(text.size()), seconds ? seconds : m_write_timeout);
  return true;
}

bool CSocketHelper::SendText(const char* text, int seconds) {
  SendBuffer(text, static_cast<unsigned>(std::strlen(text)), seconds ? seconds : m_write_timeout);
  return true;
}
