// RemoteScanClient: one session with a remote scanning daemon over a Unix
// socket or TCP, moved on in non-blocking steps.
#include "engine/service/network/remote_scan_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace remote {
namespace {

// Waits for one descriptor; 1 ready, 0 time-out, -1 failure.
int PollOne(int fd, bool for_write, int timeout_ms) {
  pollfd one{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  // A signal only restarts the wait. Ready can also mean an error or a hang-up on the descriptor,
  // which the caller's next socket call reports.
  for (;;) {
    const int ready = ::poll(&one, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

// Tries the resolved addresses in order and returns the first that connects, switched back to
// blocking mode. The error is meaningful only when no descriptor comes back, since it is set
// before the first attempt.
UniqueFd ConnectTcp(const std::string& address, int timeout_seconds, uint32_t* error) {
  std::string host = address;
  std::string port = "9001";
  // "scanhost:9100" splits into host "scanhost" and port "9100"; without a colon the port stays
  // 9001.
  const size_t colon = address.rfind(':');
  if (colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    // The whole port text must be a number: "90x" stops strtol at the x and is refused, as are an
    // empty port, 0 and 70000.
    if (port.empty() || *end != 0 || number < 1 || number > 65535) {
      *error = kBadArgument;
      return {};
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
    *error = kBadArgument;
    return {};
  }
  *error = kConnectFailed;
  UniqueFd result;
  for (addrinfo* a = found; a != nullptr && !result.ok(); a = a->ai_next) {
    // Non-blocking, so that connect returns at once and the poll below can bound the attempt.
    UniqueFd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.ok()) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      // The time-out applies to each address separately. Once one has timed out, kTimeOut stays
      // the reported error even if a later address is refused.
      if (PollOne(fd.get(), true, timeout_seconds * 1000) <= 0) {
        *error = kTimeOut;
        continue;
      }
      // A socket also turns writable when its connect failed; SO_ERROR tells the two apart.
      int so_error = 0;
      socklen_t length = sizeof so_error;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &length) != 0 || so_error != 0) continue;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    result = std::move(fd);
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace

RemoteScanClient::~RemoteScanClient() { Quit(); }

uint32_t RemoteScanClient::Connect(const std::string& address) {
  Quit();
  if (address.empty()) return kBadArgument;
  uint32_t error = 0;
  if (address[0] == '/') {
    sockaddr_un un{};
    // sun_path has 108 bytes on Linux; 107 leaves room for the ending zero, which the zeroed
    // structure already holds.
    if (address.size() > 107) return kBadArgument;
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, address.c_str(), address.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) return kConnectFailed;
    socket_ = std::move(fd);
    tcp_ = false;
  } else {
    socket_ = ConnectTcp(address, options_.connect_timeout_seconds, &error);
    if (!socket_.ok()) return error;
    tcp_ = true;
  }
  // Quit returns early without a socket and does not clear received_, so the new session's state
  // is set here. Bytes left from the last session would otherwise be read as the greeting.
  received_.clear();
  phase_ = Phase::kIdle;
  // The greeting has one I/O time-out in all: a daemon that drips it byte
  // by byte must not hold the session's maker.
  std::string line;
  error = ReadLine(&line, Clock::now() + std::chrono::seconds(options_.io_timeout_seconds));
  if (error == 0) error = CheckGreeting(line);
  // A refused session is closed without QUIT, and connected() is then false.
  if (error != 0) socket_.reset();
  return error;
}

// QUIT is tried once without waiting, and its result is ignored, so a stalled daemon cannot delay
// the close. A half-received cured copy is removed as well.
void RemoteScanClient::Quit() {
  if (!socket_.ok()) return;
  static const char kQuit[] = "QUIT\r\n";
  ::send(socket_.get(), kQuit, sizeof kQuit - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  socket_.reset();
  file_.reset();
  cured_.Discard();
  phase_ = Phase::kIdle;
}

bool RemoteScanClient::StillIdle() const { return reusable() && NothingArrived(); }

// The peek leaves a waiting byte in place. A byte gives 1 and a closed session 0, so both answer
// false; only an empty, open socket would block.
bool RemoteScanClient::NothingArrived() const {
  char byte;
  const ssize_t got = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

uint32_t RemoteScanClient::Wait(bool for_write, std::optional<Clock::time_point> deadline) const {
  int64_t wait_ms = int64_t{options_.io_timeout_seconds} * 1000;
  if (deadline) {
    // The shorter bound wins: with a 30 s I/O time-out, a deadline 12.5 s away waits 12500 ms and
    // one 45 s away 30000 ms. Less than a millisecond left rounds down to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return kTimeOut;
    wait_ms = std::min<int64_t>(wait_ms, left);
  }
  const int ready = PollOne(socket_.get(), for_write, static_cast<int>(wait_ms));
  if (ready == 0) return kTimeOut;
  if (ready < 0) return for_write ? kWriteFailed : kReadFailed;
  return 0;
}

// Looks in received_ before waiting, since an earlier read may have brought the line already.
// Bytes after the line stay there for the next reader.
uint32_t RemoteScanClient::ReadLine(std::string* line, Clock::time_point deadline) {
  for (;;) {
    const size_t end = received_.find("\r\n");
    if (end != std::string::npos) {
      *line = received_.substr(0, end);
      received_.erase(0, end + 2);
      return 0;
    }
    // A line that fills the buffer is not a reply line.
    if (received_.size() >= options_.buffer_size) return kReadFailed;
    if (const uint32_t error = Wait(false, deadline); error != 0) return error;
    char chunk[4096];
    // Asks for no more than the room left, so received_ never outgrows buffer_size here: with 8000
    // of 8192 bytes held, at most 192 are read.
    const ssize_t got =
        ::recv(socket_.get(), chunk, std::min(sizeof chunk, options_.buffer_size - received_.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return kReadFailed;
    received_.append(chunk, static_cast<size_t>(got));
  }
}

uint32_t RemoteScanClient::Scan(const std::string& path, uint32_t flags, RemoteResult* result, int timeout_seconds) {
  *result = RemoteResult{};
  // Left unset when no time-out is given; each wait then has only the I/O time-out.
  std::optional<Clock::time_point> deadline;
  if (timeout_seconds > 0) deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  uint32_t step = Start(path, flags);
  while (step == 0) {
    // sending() is asked anew each round because a step can change the phase. Step handles the
    // whole lines it can before returning, so this does not wait for a reply already received.
    step = Wait(sending(), deadline);
    if (step == 0) step = Step();
  }
  // Only 1 is success; on an error the caller's result keeps code -1. A time-out leaves the phase
  // in mid-exchange, so Start refuses with kCommandInProgress until a new Connect.
  if (step != 1) return step;
  *result = result_;
  return 0;
}

}  // namespace remote
