// Loopback ports held for the whole test.
#include "common/testing/loopback_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

// address:port, where address is of the loopback (or the wildcard, when
// only a port is held and nothing is sent).
sockaddr_in Loopback(const std::string& address, int port, bool wildcard_too = false) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool parsed = ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1;
  const uint32_t host = ntohl(a.sin_addr.s_addr);
  if (!parsed || ((host >> 24) != 127 && !(wildcard_too && host == INADDR_ANY))) {
    throw std::invalid_argument("not a loopback address: " + address);
  }
  return a;
}

// A socket bound to a kernel-chosen port of address, and that port.
int BindAnyPort(const std::string& address, bool reuse, int& port) {
  // Port 0 lets the kernel choose. The wildcard is allowed because this address is only bound;
  // WaitForPort connects to its address and so refuses 0.0.0.0.
  sockaddr_in a = Loopback(address, 0, true);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  socklen_t length = sizeof a;
  // The option has to be on the socket before the bind to count for it. getsockname then
  // overwrites a with the bound address, which is where the chosen port is read from.
  if (fd < 0 || (reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    // Taken before the close, which may change errno.
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot bind a port of " + address + ": " + why);
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

ReservedPort::ReservedPort(const std::string& address) { fd_ = BindAnyPort(address, true, port_); }

ReservedPort::~ReservedPort() { ::close(fd_); }

LoopbackListener::LoopbackListener(int backlog) {
  fd_ = BindAnyPort("127.0.0.1", false, port_);
  // A constructor that throws gets no destructor call, so the socket must be closed here.
  if (::listen(fd_, backlog) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
  }
}

LoopbackListener::~LoopbackListener() {
  // The descriptor is -1 after Release, when the caller owns the socket.
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

// Only the descriptor is given up: port() still answers afterwards, while fd() returns -1 and
// Accept fails.
int LoopbackListener::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool WaitForPort(int port, const std::string& address, int seconds) {
  const sockaddr_in a = Loopback(address, port);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (true) {
    // Each try gets a new socket, since one whose connect failed cannot be relied on for another.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    if (up) return true;
    // The time is checked after the try, so with seconds at 0 one connect is still made.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
