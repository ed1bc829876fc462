// The statistics sinks: a line appended to a file or sent to a TCP peer,
// with a time-out so that a slow sink never holds up mail.
#include "gateway/core/stat_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "gateway/core/bounded_lookup.h"
#include "common/fd_io.h"
#include "common/file_open.h"
#include "common/unique_fd.h"

namespace {
constexpr int kStatFileMode = 0640;
constexpr int kStatSocketTimeout = 1;

bool SetBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// 1 when writable, 0 on time-out, -1 on error.
int WaitWritableMs(int fd, int wait_ms) {
  pollfd entry{fd, POLLOUT, 0};
  for (;;) {
    const int ready = poll(&entry, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready;
    return (entry.revents & (POLLOUT | POLLERR | POLLHUP)) ? 1 : -1;
  }
}

}  // namespace

int ConnectWithTimeout(const std::string& host, const std::string& port, int seconds) {
  // The name lookup and the connection share the one time-out: the
  // anti-virus worker that reports a message must not wait for a slow
  // resolver, nor for the two one after the other.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  StreamAddress found;
  if (!LookUpStreamAddress(host, port, seconds * 1000, found)) return -1;

  UniqueFd fd(socket(found.family, found.socket_type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || !SetBlocking(fd.get(), false)) return -1;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&found.address), found.length) == 0) {
    return SetBlocking(fd.get(), true) ? fd.release() : -1;
  }
  if (errno != EINPROGRESS && errno != EAGAIN) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0 || WaitWritableMs(fd.get(), static_cast<int>(left)) != 1) return -1;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return -1;
  return SetBlocking(fd.get(), true) ? fd.release() : -1;
}

bool SendWithTimeout(int fd, const char* data, size_t length, int seconds) {
  while (length > 0) {
    if (WaitWritableMs(fd, seconds * 1000) != 1) return false;
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

void CFileStatWriter::Write(const CStatRecord& record) {
  const std::string line = FormatStatLine(record);
  const UniqueFd fd = OpenGivenOutput(path_, O_WRONLY | O_CREAT | O_APPEND, mode_);
  if (fd.ok()) WriteAll(fd.get(), line);
}

void CSocketStatWriter::Write(const CStatRecord& record) {
  UniqueFd fd(ConnectWithTimeout(host_, port_, connect_timeout_));
  if (fd.get() < 0) return;
  // The line is in the kernel's hands once sent; the close may wait for the
  // peer no longer than a send may.
  linger option{1, send_timeout_};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
  const std::string line = FormatStatLine(record);
  SendWithTimeout(fd.get(), line.data(), line.size(), send_timeout_);
}

std::unique_ptr<CStatWriter> CreateStatWriter(const std::string& value) {
  if (value.empty()) return nullptr;
  if (value[0] == '/') return std::make_unique<CFileStatWriter>(value, kStatFileMode);
  const size_t colon = value.find(':');
  if (colon == std::string::npos || colon + 1 == value.size()) return nullptr;
  return std::make_unique<CSocketStatWriter>(value.substr(0, colon), value.substr(colon + 1), kStatSocketTimeout,
                                             kStatSocketTimeout);
}

void OpenStatWriter(StatWriterHolder& holder, std::unique_ptr<CStatWriter> sink) {
  holder = std::move(sink);
  if (holder) holder->Open();
}

void WriteStatRecord(StatWriterHolder& holder, const CStatRecord& record) {
  if (holder) holder->Write(record);
}

void CloseStatWriter(StatWriterHolder& holder) {
  if (!holder) return;
  holder->Close();
  holder.reset();
}
