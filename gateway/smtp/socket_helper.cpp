// CSocketHelper: buffered line reads and whole sends with bounded waits.
#include "gateway/smtp/socket_helper.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "gateway/core/clock.h"
#include "gateway/core/strings.h"
#include "gateway/smtp/smtp_exceptions.h"

namespace {

constexpr size_t kMaxLine = 1000;
constexpr unsigned kDefaultBufferSize = 8192;

// Waits for one event on fd (a signal does not end the wait early); a
// failed or timed-out wait ends the session with a 421 naming the
// direction: `what` "Read" or "Send", `verb` "read" or "send".
void WaitFor(int fd, short events, int timeout_ms, const char* what, const char* verb) {
  const int64_t deadline = NowMonotonicMs() + timeout_ms;
  for (;;) {
    pollfd p{fd, events, 0};
    const int64_t left = deadline - NowMonotonicMs();
    const int rc = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc > 0) return;
    if (rc == 0) throw ESMTPTimeout(FormatString("421 %s: %s timeout.", what, verb));
    if (errno != EINTR) throw ESockErr(FormatString("421 %s: an error occured on select call, errno=%d.", what, errno));
  }
}

int SecondsToMs(int seconds) { return seconds > 0 ? seconds * 1000 : 0; }

}  // namespace

bool CSocketHelper::SetBufferSize(unsigned size) {
  if (size == 0) return true;
  input_.reset();
  input_size_ = 0;
  ResetReader();
  input_.reset(new (std::nothrow) char[size]());
  if (!input_) return false;
  input_size_ = size;
  return true;
}

int CSocketHelper::RecvWithTimeout(char* buffer, int size, int seconds) {
  return RecvWithTimeoutMs(buffer, size, SecondsToMs(seconds));
}

int CSocketHelper::RecvWithTimeoutMs(char* buffer, int size, int timeout_ms) {
  WaitFor(read_fd_, POLLIN, timeout_ms, "Read", "read");
  ssize_t got;
  do {
    got = recv(read_fd_, buffer, static_cast<size_t>(size), 0);
  } while (got < 0 && errno == EINTR);
  if (got == 0) throw ESockErr("421 Read: connection closed by remote host.");
  if (got < 0) throw ESockErr(FormatString("421 Read: an error occured on recv call, errno=%d.", errno));
  progress_ms_.store(NowMonotonicMs(), std::memory_order_relaxed);
  return static_cast<int>(got);
}

void CSocketHelper::RefuseLine(unsigned scanned, bool line_ended) {
  ConsumeTo(scanned);
  skip_line_ = !line_ended;
}

void CSocketHelper::ConsumeTo(unsigned scanned) {
  // The bytes behind stay where they are: moving them to the front after
  // every line would copy a buffer full of lines once per line.
  input_start_ = scanned;
  if (input_start_ == input_offset_) input_start_ = input_offset_ = 0;
}

bool CSocketHelper::ScanBuffered(std::string& line, bool keep_crlf) {
  bool line_end = false;
  unsigned pos = input_start_;
  while (pos < input_offset_ && !line_end) {
    if (!skip_line_ && cr_run_ == 0 && !IsLineBreakOrNul(input_[pos])) {
      // A run of plain bytes at once; the byte that takes the line past
      // its limit refuses it, so the run is looked for no further.
      const size_t room = kMaxLine - line.size();
      const unsigned end = pos + static_cast<unsigned>(FindLineBreakOrNul(
                                     input_.get() + pos, std::min<size_t>(input_offset_ - pos, room + 1)));
      if (end - pos > room) {
        RefuseLine(pos + static_cast<unsigned>(room) + 1, false);
        throw ESMTP500_1();
      }
      line.append(input_.get() + pos, end - pos);
      pos = end;
      continue;
    }
    const char c = input_[pos++];
    if (skip_line_) {
      // The rest of a refused line: its end still tells whether the next
      // line starts after a CR LF.
      if (c == '\n') {
        skip_line_ = false;
        start_bare_ = cr_run_ == 0;
      }
      cr_run_ = c == '\r' ? cr_run_ + 1 : 0;
      continue;
    }
    if (c == '\0') {
      RefuseLine(pos, false);
      throw ESMTP500_2();
    }
    if (c == '\r') {
      // CRs count once it is known what follows them, also when that comes
      // in a later segment: before an LF they are part of the line end.
      ++cr_run_;
      continue;
    }
    if (c == '\n') {
      end_crs_ = cr_run_;
      if (keep_crlf) line += "\r\n";
      line_end = true;
    } else if (line.size() + cr_run_ + 1 > kMaxLine) {
      // Refused before the CRs are written out: a long run of them costs a
      // count, never memory.
      cr_run_ = 0;
      RefuseLine(pos, false);
      throw ESMTP500_1();
    } else {
      line.append(cr_run_, '\r');
      line += c;
    }
    cr_run_ = 0;
    if (line.size() > kMaxLine) {
      RefuseLine(pos, line_end);
      throw ESMTP500_1();
    }
  }
  ConsumeTo(pos);
  assert(input_offset_ <= input_size_);
  return line_end;
}

std::string CSocketHelper::ReadLineUntil(bool keep_crlf, int64_t deadline_ms, bool read_timeout) {
  if (input_size_ == 0 && !SetBufferSize(kDefaultBufferSize)) throw std::bad_alloc();
  std::string line;
  start_bare_ = end_crs_ == 0;
  // Taken before the first wait: a line already buffered, as most lines of
  // a message are, needs no clock. Without the read time-out the step's
  // deadline, tested before each slice, is the only bound (none given, the
  // read time-out still is).
  std::optional<int64_t> deadline;
  if (!read_timeout && deadline_ms != 0) deadline = std::numeric_limits<int64_t>::max();
  for (;;) {
    if (input_offset_ > input_start_ && ScanBuffered(line, keep_crlf)) return line;
    if (!deadline) deadline = NowMonotonicMs() + SecondsToMs(read_timeout_);
    int slice = slice_ms_;
    if (deadline_ms != 0) {
      const int64_t left = deadline_ms - NowMonotonicMs();
      if (left <= 0) throw ESMTPTimeout("421 Answer timeout.");
      slice = static_cast<int>(std::min<int64_t>(slice, left));
    }
    try {
      const int got =
          RecvWithTimeoutMs(input_.get() + input_offset_, static_cast<int>(input_size_ - input_offset_), slice);
      input_offset_ += static_cast<unsigned>(got);
      assert(input_offset_ <= input_size_);
    } catch (const ESMTPTimeout&) {
      if (NowMonotonicMs() > *deadline) {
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
  // A reply nearly always fits in the socket's buffer: the first send is
  // tried at once, and only a full buffer waits for room.
  bool full = false;
  while (sent < length) {
    if (full) WaitFor(write_fd_, POLLOUT, SecondsToMs(seconds), "Send", "send");
    // MSG_NOSIGNAL: a peer that went away must give an error, not SIGPIPE.
    // MSG_DONTWAIT: a blocking send of more than the buffer's room would wait
    // for the peer without the time-out.
    const ssize_t n = send(write_fd_, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == 0) throw ESockErr("421 Send: connection closed by remote host.");
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        full = true;
        continue;
      }
      throw ESockErr(FormatString("421 Send: an error occured on send call, errno=%d.", errno));
    }
    // A part sent usually means the buffer is full: wait for room (a poll
    // that finds some returns at once).
    full = true;
    sent += static_cast<unsigned>(n);
    progress_ms_.store(NowMonotonicMs(), std::memory_order_relaxed);
  }
}

bool CSocketHelper::Send(const std::string& text, int seconds) {
  SendBuffer(text.data(), static_cast<unsigned>(text.size()), seconds ? seconds : write_timeout_);
  return true;
}

bool CSocketHelper::SendText(const char* text, int seconds) {
  SendBuffer(text, static_cast<unsigned>(std::strlen(text)), seconds ? seconds : write_timeout_);
  return true;
}
