#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway/smtp/listen_sockets.h"
#include "gateway/smtp/tcp_remote.h"

namespace {

constexpr uint32_t kLoopback = 0x7f000001;

// A listening socket on 127.0.0.1 and a free port.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = MakeListenAddress(kLoopback, 0);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 5), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

addr_t Target(uint32_t address, uint16_t port) { return addr_t::FromIPv4(htonl(address), htons(port)); }

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The descriptor the next socket() would get: shows whether a failed attempt
// left a socket open.
int NextDescriptor() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  close(fd);
  return fd;
}

TEST(TcpRemote, ConnectsToAListeningPort) {
  Listener listener;
  CTCPRemote remote;
  ASSERT_EQ(remote.Connect(Target(kLoopback, listener.port()), 5, {}), CTCPRemote::kConnected);
  const int fd = remote.GetReadSocket();
  EXPECT_GT(fd, 0);
  EXPECT_EQ(remote.GetWriteSocket(), fd);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // blocking again
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // no program the daemon starts inherits it
  close(fd);
}

TEST(TcpRemote, RefusedPortFailsAtOnceAndLeavesNoSocket) {
  Listener listener;
  const uint16_t port = listener.port();
  listener.Close();
  const int next = NextDescriptor();
  CTCPRemote remote;
  EXPECT_EQ(remote.Connect(Target(kLoopback, port), 5, {}), CTCPRemote::kFailed);
  EXPECT_EQ(remote.GetReadSocket(), 0);
  EXPECT_EQ(NextDescriptor(), next);
}

TEST(TcpRemote, OwnListeningAddressIsALoop) {
  Listener listener;
  const ListenAddressList own = {MakeListenAddress(kLoopback, listener.port())};
  const int next = NextDescriptor();
  CTCPRemote remote;
  EXPECT_EQ(remote.Connect(Target(kLoopback, listener.port()), 5, own), CTCPRemote::kLoop);
  EXPECT_EQ(remote.GetReadSocket(), 0);
  EXPECT_EQ(NextDescriptor(), next);
  // The same address on another port is somebody else.
  Listener other;
  ASSERT_EQ(remote.Connect(Target(kLoopback, other.port()), 5, own), CTCPRemote::kConnected);
  close(remote.GetReadSocket());
}

TEST(TcpRemote, WildcardTargetIsALoopAndWildcardListenOnlyMatchesIt) {
  CTCPRemote remote;
  EXPECT_EQ(remote.Connect(Target(0, 25), 5, {}), CTCPRemote::kLoop);
  Listener listener;
  const ListenAddressList own = {MakeListenAddress(0, listener.port())};
  ASSERT_EQ(remote.Connect(Target(kLoopback, listener.port()), 5, own), CTCPRemote::kConnected);
  close(remote.GetReadSocket());
}

TEST(TcpRemote, TimeoutAboveLimitFailsWithoutSocket) {
  Listener listener;
  const int next = NextDescriptor();
  CTCPRemote remote;
  EXPECT_EQ(remote.Connect(Target(kLoopback, listener.port()), 65536, {}), CTCPRemote::kFailed);
  EXPECT_EQ(NextDescriptor(), next);
}

TEST(TcpRemote, FailureAfterSuccessDoesNotCloseTheOldSocket) {
  Listener listener;
  CTCPRemote remote;
  ASSERT_EQ(remote.Connect(Target(kLoopback, listener.port()), 5, {}), CTCPRemote::kConnected);
  const int first = remote.GetReadSocket();
  EXPECT_EQ(remote.Connect(Target(0, 25), 5, {}), CTCPRemote::kLoop);
  EXPECT_EQ(remote.GetReadSocket(), 0);
  EXPECT_TRUE(IsOpen(first));  // the worker owns it and closes it
  close(first);
}

}  // namespace
