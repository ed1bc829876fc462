// Connects to the next relay: refused ports, no descriptor left, loops back
// to the gateway itself, and time-outs.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/testing/descriptor_shortage.h"
#include "common/testing/loopback_ports.h"
#include "gateway/smtp/listen_sockets.h"
#include "gateway/smtp/tcp_remote.h"
#include "gateway/core/tests/support/ipv4_addr.h"
#include "gateway/smtp/tests/support/listen_address.h"

namespace {

constexpr uint32_t kLoopback = 0x7f000001;

addr_t Target(uint32_t address, uint16_t port) { return MakeIPv4Addr(htonl(address), htons(port)); }

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The descriptor the next socket() would get: shows whether a failed attempt
// left a socket open.
int NextDescriptor() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  close(fd);
  return fd;
}

TEST(TcpRemote, ConnectsToAListeningPort) {
  const LoopbackListener listener(5);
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
  const ReservedPort nobody;
  const uint16_t port = static_cast<uint16_t>(nobody.port());
  const int next = NextDescriptor();
  CTCPRemote remote;
  EXPECT_EQ(remote.Connect(Target(kLoopback, port), 5, {}), CTCPRemote::kFailed);
  EXPECT_EQ(remote.GetReadSocket(), 0);
  EXPECT_EQ(NextDescriptor(), next);
}

// A socket this process cannot make says nothing of the next hop: it is a
// failure of its own, told apart from a refusal.
TEST(TcpRemote, NoDescriptorLeftIsALocalFailure) {
  if (kSanitizerRuntime) GTEST_SKIP() << "the sanitizers need descriptors of their own to check a throw";
  const LoopbackListener listener(5);
  CTCPRemote remote;
  {
    const NoDescriptorLeft none;
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(remote.Connect(Target(kLoopback, listener.port()), 5, {}), CTCPRemote::kLocalFailure);
  }
  EXPECT_EQ(remote.LocalError(), EMFILE);
  EXPECT_EQ(remote.GetReadSocket(), 0);
  ASSERT_EQ(remote.Connect(Target(kLoopback, listener.port()), 5, {}), CTCPRemote::kConnected);
  close(remote.GetReadSocket());
}

TEST(TcpRemote, OwnListeningAddressIsALoop) {
  const LoopbackListener listener(5);
  const ListenAddressList own = {MakeListenAddress(kLoopback, listener.port())};
  const int next = NextDescriptor();
  CTCPRemote remote;
  EXPECT_EQ(remote.Connect(Target(kLoopback, listener.port()), 5, own), CTCPRemote::kLoop);
  EXPECT_EQ(remote.GetReadSocket(), 0);
  EXPECT_EQ(NextDescriptor(), next);
  // The same address on another port is somebody else.
  const LoopbackListener other(5);
  ASSERT_EQ(remote.Connect(Target(kLoopback, other.port()), 5, own), CTCPRemote::kConnected);
  close(remote.GetReadSocket());
}

TEST(TcpRemote, WildcardTargetIsALoopAndWildcardListenOnlyMatchesIt) {
  CTCPRemote remote;
  EXPECT_EQ(remote.Connect(Target(0, 25), 5, {}), CTCPRemote::kLoop);
  const LoopbackListener listener(5);
  const ListenAddressList own = {MakeListenAddress(0, listener.port())};
  ASSERT_EQ(remote.Connect(Target(kLoopback, listener.port()), 5, own), CTCPRemote::kConnected);
  close(remote.GetReadSocket());
}

TEST(TcpRemote, TimeoutAboveLimitFailsWithoutSocket) {
  const LoopbackListener listener(5);
  const int next = NextDescriptor();
  CTCPRemote remote;
  EXPECT_EQ(remote.Connect(Target(kLoopback, listener.port()), 65536, {}), CTCPRemote::kFailed);
  EXPECT_EQ(NextDescriptor(), next);
}

TEST(TcpRemote, FailureAfterSuccessDoesNotCloseTheOldSocket) {
  const LoopbackListener listener(5);
  CTCPRemote remote;
  ASSERT_EQ(remote.Connect(Target(kLoopback, listener.port()), 5, {}), CTCPRemote::kConnected);
  const int first = remote.GetReadSocket();
  EXPECT_EQ(remote.Connect(Target(0, 25), 5, {}), CTCPRemote::kLoop);
  EXPECT_EQ(remote.GetReadSocket(), 0);
  EXPECT_TRUE(IsOpen(first));  // the worker owns it and closes it
  close(first);
}

}  // namespace
