// The connect to the next relay, bounded in time, and the refusal of the
// gateway's own listening addresses.
#include "gateway/smtp/tcp_remote.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gateway/core/clock.h"
#include "gateway/core/log.h"
#include "gateway/core/strings.h"
#include "common/unique_fd.h"
#include "gateway/smtp/smtp_exceptions.h"

namespace {

constexpr int kMaxTimeout = 65535;

void SetBlocking(int fd, bool blocking) {
  int non_blocking = blocking ? 0 : 1;
  if (ioctl(fd, FIONBIO, &non_blocking) != 0) throw ESMTPFatal("554 An error occured on ioctl call.");
}

// Waits until the connection attempt has ended; a signal does not cut it short.
void WaitConnected(int fd, int timeout_seconds) {
  const int64_t deadline = NowMonotonicMs() + static_cast<int64_t>(timeout_seconds) * 1000;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int64_t left = deadline - NowMonotonicMs();
    const int rc = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (rc == 0) throw ESMTPTimeout("421 Timeout");
    if (rc > 0) break;
    if (errno != EINTR) throw ESMTPFatal("554 Cannot connect");
  }
  // Writable only means the attempt ended: a refused connection is writable
  // too, and must count as a failure here so that the next host is tried.
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) throw ESMTPFatal("554 Cannot connect");
}

}  // namespace

int CTCPRemote::Connect(const addr_t& target, int timeout_seconds, const ListenAddressList& own_addresses) {
  if (timeout_seconds > kMaxTimeout) return kFailed;
  try {
    ConnectTo(target, timeout_seconds, own_addresses);
    return kConnected;
  } catch (const ESMTPLoop&) {
    socket_ = 0;
    return kLoop;
  } catch (...) {
    socket_ = 0;
    return local_error_ != 0 ? kLocalFailure : kFailed;
  }
}

void CTCPRemote::ConnectTo(const addr_t& target, int timeout_seconds, const ListenAddressList& own_addresses) {
  socket_ = 0;
  local_error_ = 0;
  // Only IPv4 targets are looked up; anything else cannot be compared with
  // the listening addresses.
  if (!target.has_address() || target.family != AF_INET || target.length() < sizeof(sockaddr_in))
    throw ESMTPFatal("554 Cannot connect");
  const auto* in = reinterpret_cast<const sockaddr_in*>(target.address());
  if (in->sin_addr.s_addr == htonl(INADDR_ANY)) throw ESMTPLoop();
  for (const auto& own : own_addresses) {
    if (own.sin_addr.s_addr == in->sin_addr.s_addr && own.sin_port == in->sin_port) {
      const std::string ip = IpToString(in->sin_addr.s_addr);
      TraceMessage(5, "Loop detected on connection to: %s:%d\n", ip.c_str(), ntohs(in->sin_port));
      LogMessage(kLogDebug, kLogChannelSystem, "Loop detected on connection to: [%s:%d].", ip.c_str(),
                 ntohs(in->sin_port));
      throw ESMTPLoop();
    }
  }

  UniqueFd fd(socket(target.family, target.socktype | SOCK_CLOEXEC, target.protocol));
  if (fd.get() < 0) {
    local_error_ = errno;
    throw ESMTPFatal("554 Cannot create socket.");
  }
  SetBlocking(fd.get(), false);

  const std::string ip = IpToString(in->sin_addr.s_addr);
  TraceMessage(5, "Connecting to %s...\n", ip.c_str());
  LogMessage(kLogDebug, kLogChannelSystem, "Connecting to %s...", ip.c_str());
  errno = 0;
  if (connect(fd.get(), target.address(), target.length()) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR && errno != 0) throw ESMTPFatal("554 Cannot connect");
    WaitConnected(fd.get(), timeout_seconds);
  }
  SetBlocking(fd.get(), true);
  // Every write is a whole command or a large piece of the text and is
  // followed by a wait for the reply: holding a small one back for an
  // acknowledgement only adds the peer's delayed-acknowledgement time.
  const int on = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  socket_ = fd.release();
}
