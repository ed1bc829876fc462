// stdSocket: connect, send and receive with one-second cancellable waits.
#include "updater/transfer/std_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "updater/transfer/net_core.h"
#include "updater/transfer/net_log.h"
#include "updater/transfer/resolve.h"

namespace {

// Runs TCP connections on non-blocking descriptors, so that waiting happens in poll and not inside
// the socket calls. Create must succeed before Connect, Bind or Listen can work, and Accept yields
// sockets that are already set up. Connect, Send and Recv wait through WaitForTime, which repeats
// RealWait's one-second steps and asks the core for a cancel around them. SendFully and RecvEx
// loop over Send and Recv to move whole blocks. A socket without a core skips the cancel check and
// the count of received bytes.
constexpr const char* kCommon = "stdSocket_common";
constexpr const char* kLinux = "linux/stdSocket";
constexpr unsigned kDefaultTimeout = 30;

}  // namespace

stdSocket::stdSocket(netCore* core)
    : timeout_(core != nullptr ? core->Timeout() : kDefaultTimeout),
      log_(core != nullptr ? core->GetLog() : nullptr),
      core_(core) {
  if (!SockSystem::Ready()) NetLog(log_, kCommon, "SockSystem wasn't inited!\n");
}

stdSocket::stdSocket(Log* log, unsigned timeout) : timeout_(timeout), log_(log) {
  if (!SockSystem::Ready()) NetLog(log_, kCommon, "SockSystem wasn't inited!\n");
}

stdSocket::~stdSocket() {
  if (fd_ > 0) ::close(fd_);
}

bool stdSocket::Create() {
  if (!SockSystem::Ready()) return false;
  // Closes an earlier descriptor first, so calling Create again does not leak it.
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (!SetOptions()) {
    NetLog(log_, kCommon, "Can't set socket options.");
    return false;
  }
  return true;
}

bool stdSocket::SetOptions() {
  bool ok = true;
  const int one = 1;
  // Lets a listening port be bound again while old connections on it are still in TIME_WAIT.
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    NetLog(log_, kLinux, "Error while setting SO_REUSEADDR option on socket!");
    ok = false;
  }
  // The present flags are read first so that adding O_NONBLOCK does not clear others.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    NetLog(log_, kLinux, "Could not set non-blocking flag");
    ok = false;
  }
  return ok;
}

bool stdSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return true;
}

bool stdSocket::Shutdown() {
  // Ends traffic both ways but keeps the descriptor, so IsOpen stays true until Close.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  return true;
}

int stdSocket::CancelCheck() { return core_ != nullptr ? core_->CheckCancel() : 0; }

int stdSocket::Connect(const char* host, int port) {
  if (fd_ < 0 || host == nullptr) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
    NetLog(log_, kCommon, "Resolving server %s...", host);
    if (!ResolveIpv4(host, &address.sin_addr)) {
      NetLog(log_, kCommon, "Error resolving '%s'", host);
      return kSockUnresolved;
    }
  }
  NetLog(log_, kCommon, "connecting to %s...", host);
  // A non-blocking connect normally reports EINPROGRESS: the handshake has started and the wait
  // below sees it end.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    NetLog(log_, kCommon, "Could not connect to %s:%i!", host, port);
    return 0;
  }
  NetLog(log_, kCommon, "connected to %s; waiting for response...", host);
  const int waited = WaitForTime(kWaitWrite, timeout_);
  if (waited == kSockCancelled) {
    NetLog(log_, kCommon, "Canceled by external request.");
    return kSockCancelled;
  }
  if (waited == kSockTimedOut) {
    NetLog(log_, kCommon, "Could not connect to %s:%i!\n\tConnection timed out", host, port);
    return kSockTimedOut;
  }
  if (waited <= 0) {
    NetLog(log_, kCommon, "Socket error occured.");
    return waited;
  }
  NetLog(log_, kCommon, "response from %s recieved; checking status...", host);
  // Writable only means that the attempt is over. SO_ERROR holds its outcome: 0 when connected, or
  // a code such as ECONNREFUSED, which becomes a result of 0.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    NetLog(log_, kCommon, "Error while getting SO_ERROR option from socket!");
    return 0;
  }
  if (error == 0) return 1;
  NetLog(log_, kCommon, "Could not connect to %s:%i!", host, port);
  return 0;
}

bool stdSocket::Bind(int port) {
  if (fd_ < 0) return false;
  if (port != 0) {
    stdSocket probe(core_);
    if (core_ == nullptr) probe.log_ = log_;
    // Only a plain failure to connect (0) lets the bind go on. A connection means the port is
    // taken, and the negative results, such as a time-out or a cancel, also refuse it.
    if (probe.Create() && probe.Connect("localhost", port) != 0) return false;
  }
  return BindAddress("0.0.0.0", port);
}

bool stdSocket::BindAddress(const char* address, int port) {
  if (fd_ < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &local.sin_addr) != 1) return false;
  return ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

int stdSocket::BoundPort() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

bool stdSocket::Listen(int backlog) { return fd_ >= 0 && ::listen(fd_, backlog) == 0; }

std::unique_ptr<stdSocket> stdSocket::Accept() {
  if (fd_ < 0) return nullptr;
  // The listening socket is non-blocking, so with no connection pending this returns null at once.
  // Callers wait for kWaitRead first if they want to block.
  const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted < 0) return nullptr;
  // Built from the log and time-out so that the connection inherits this socket's own time-out;
  // the core is added afterwards for cancel checks.
  auto connection = std::make_unique<stdSocket>(log_, timeout_);
  connection->core_ = core_;
  connection->fd_ = accepted;
  // Linux does not pass O_NONBLOCK on to accepted sockets, so it is set again. On failure the
  // unique_ptr closes the descriptor.
  if (!connection->SetOptions()) {
    NetLog(log_, kCommon, "Can't set socket options.");
    return nullptr;
  }
  return connection;
}

namespace {

using NameCall = int (*)(int, sockaddr*, socklen_t*);

// getsockname and getpeername share one signature, so the caller picks the end by passing the
// function. The text is empty when there is no descriptor or the call fails, as for the peer of an
// unconnected socket.
std::string EndAddress(int fd, NameCall call) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (fd < 0 || call(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return DottedIpv4(address.sin_addr);
}

}  // namespace

std::string stdSocket::GetOwnAddress() const { return EndAddress(fd_, ::getsockname); }

std::string stdSocket::GetPeerAddress() const { return EndAddress(fd_, ::getpeername); }

int stdSocket::WaitLogged(int direction, const char* timeout_text) {
  const int waited = WaitForTime(direction, timeout_);
  if (waited == kSockCancelled) {
    NetLog(log_, kCommon, "Canceled by external request.");
  } else if (waited == kSockTimedOut) {
    NetLog(log_, kCommon, "%s", timeout_text);
  } else if (waited <= 0) {
    NetLog(log_, kCommon, "Socket error occured.");
  }
  return waited;
}

int stdSocket::Send(const void* data, int length, int flags) {
  if (fd_ < 0) return kSockError;
  const int waited = WaitLogged(kWaitWrite, "Could not send data!\n\tConnection timed out");
  if (waited <= 0) return waited;
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE would
  // by default end the process.
  const ssize_t sent = ::send(fd_, data, static_cast<size_t>(length), flags | MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && errno == EAGAIN) {
    NetLog(log_, kCommon, "send(): There is no data in socket right now... returning zero.");
    return kSockTimedOut;
  }
  ProcessingRequest_ = true;
  return static_cast<int>(sent);
}

// If 1000 bytes are asked for and Send takes 600, the next round offers the other 400. Each round
// has its own full time-out, and after a failure the count already sent is not reported.
int stdSocket::SendFully(const void* data, int length, int flags) {
  const char* bytes = static_cast<const char*>(data);
  int done = 0;
  while (done < length) {
    const int sent = Send(bytes + done, length - done, flags);
    if (sent <= 0) return sent;
    done += sent;
  }
  return done;
}

int stdSocket::Recv(void* buffer, int length, int flags) {
  if (fd_ < 0) return kSockError;
  const int recv_flags = flags | MSG_DONTWAIT;
  // Reads before waiting, so data that has already arrived costs no poll and no cancel check.
  ssize_t got = ::recv(fd_, buffer, static_cast<size_t>(length), recv_flags);
  NetLog(log_, kCommon, "first read returned %i", static_cast<int>(got));
  if (got < 0 && errno == EAGAIN) {
    const int waited = WaitLogged(kWaitRead, "Could not read data!\n\tConnection timed out");
    if (waited <= 0) return waited;
    got = ::recv(fd_, buffer, static_cast<size_t>(length), recv_flags);
    NetLog(log_, kCommon, "second read returned %i", static_cast<int>(got));
    if (got < 0 && errno == EAGAIN) {
      NetLog(log_, kCommon, "recv(): retrying socket read one more time...");
      // Poll can report readiness and the read still find nothing, so one more read follows at
      // once before kSockNoData is returned.
      got = ::recv(fd_, buffer, static_cast<size_t>(length), recv_flags);
      NetLog(log_, kCommon, "third read returned %i", static_cast<int>(got));
    }
  }
  if (got < 0) {
    if (errno == EAGAIN) {
      NetLog(log_, kCommon, "recv(): There is no data in socket right now...");
      return kSockNoData;
    }
    NetLog(log_, kCommon, "error occured while reading data!");
  }
  if (got > 0 && core_ != nullptr) core_->NoteReceived(static_cast<size_t>(got));
  // The earlier returns skip this, so after a time-out, a cancel or kSockNoData a request that was
  // sent still counts as being processed.
  ProcessingRequest_ = false;
  return static_cast<int>(got);
}

bool stdSocket::SendAll(const void* data, int length) { return SendFully(data, length) == length; }

// Gives 1 only when the whole length has arrived. An early end of the stream and an error both
// give 0, and the buffer may then be partly filled.
int stdSocket::RecvEx(void* buffer, int length) {
  char* bytes = static_cast<char*>(buffer);
  int done = 0;
  while (done < length) {
    const int got = Recv(bytes + done, length - done, 0);
    if (got == 0) return 0;
    if (got < 0) {
      NetLog(log_, kCommon, "RecvEx(): socket error %d\n", errno);
      NetLog(log_, kCommon, "Socket error occured");
      return 0;
    }
    done += got;
  }
  return 1;
}

bool stdSocket::IsProcessingRequest() const {
  NetLog(log_, kCommon, "ProcessingRequest is %s", ProcessingRequest_ ? "true" : "false");
  return ProcessingRequest_;
}

// Reads errno, so it has to be called directly after the failed call, before anything else can
// change it.
bool stdSocket::WouldBlock() { return errno == EAGAIN || errno == EINTR; }

int stdSocket::RealWait(int direction) {
  pollfd entry{fd_, static_cast<short>(direction == kWaitRead ? POLLIN : POLLOUT), 0};
  int ready;
  do {
    // One step lasts at most 1000 ms, but a signal restarts it with the full second.
    ready = ::poll(&entry, 1, 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return ready < 0 ? -1 : 0;
  // An error or hang-up counts as ready, like the exception set of select:
  // the following call reports what happened.
  if ((entry.revents & (entry.events | POLLERR | POLLHUP | POLLPRI | POLLNVAL)) == 0) {
    NetLog(log_, kLinux, "select failed for some reason");
    return -1;
  }
  if ((entry.revents & POLLNVAL) != 0) return -1;
  return ready;
}

// Returns 1 or a negative code, never 0, so callers can treat anything up to 0 as failure.
int stdSocket::WaitForTime(int direction, unsigned seconds) {
  Log* const log = log_;  // the cancel check may retire this socket's owner
  NetLog(log, kCommon, "WaitForTime() started, timeout set to %lu seconds", static_cast<unsigned long>(seconds));
  int ready = 0;
  for (unsigned i = 0;;) {
    NetLog(log, kCommon, "WaitForTime(): seconds_passed = %i, timeout = %lu", static_cast<int>(i),
           static_cast<unsigned long>(seconds));
    if (CancelCheck() != 0) return kSockCancelled;
    ready = RealWait(direction);
    if (ready != 0) break;
    ++i;
    // With 30 seconds the thirtieth empty step ends the wait. With 0 the counter is already 1 at
    // the first comparison, so the wait does not expire.
    if (i == seconds) {
      NetLog(log, kCommon, "WaitForTime(): timed out, waited %lu seconds", static_cast<unsigned long>(seconds));
      return kSockTimedOut;
    }
  }
  // Checked again because the step may have taken a second: a cancel takes precedence over
  // readiness and over an error.
  if (CancelCheck() != 0) return kSockCancelled;
  if (ready > 0) return 1;
  NetLog(log, kCommon, "WaitForTime(): RealWait() return with error");
  NetLog(log, kCommon, "Socket error occured");
  return kSockError;
}
