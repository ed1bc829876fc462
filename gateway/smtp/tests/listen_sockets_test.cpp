// Listening addresses and sockets: the wildcard, local addresses only, ports
// in use, and the sockets kept across a change.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "common/testing/loopback_ports.h"
#include "gateway/smtp/listen_sockets.h"
#include "gateway/smtp/tests/support/listen_address.h"

namespace {

// Tests the path from configured addresses to listening sockets. The address tests merge a
// configured list with a list of local addresses and need no network. The socket tests open real
// loopback sockets in a CSocketSet, learn the port with BoundPort and probe it with CanConnect.
// These constants are in host byte order, while the fields of a ListenAddress are in network
// order, hence the htonl and ntohs in the checks.
constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint32_t kLan = 0xc0a80105;      // 192.168.1.5
constexpr uint32_t kForeign = 0x0a000001;  // 10.0.0.1

// Needed after binding port 0, where the kernel picks the port and getsockname alone tells which.
uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  return ntohs(a.sin_port);
}

// True as soon as the kernel completes the handshake into the backlog, so the listener does not
// have to call accept. The connection is closed at once.
bool CanConnect(uint32_t address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const ListenAddress a = MakeListenAddress(address, port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(ListenAddresses, WildcardBecomesEveryLocalAddressWithItsPort) {
  const ListenAddressList local = {MakeListenAddress(kLoopback, 0), MakeListenAddress(kLan, 0)};
  // The wildcard takes over the whole list: the separate entry for port 2525 vanishes, and both
  // local addresses get port 25.
  ListenAddressList configured = {MakeListenAddress(kLan, 2525), MakeListenAddress(0, 25)};
  // The port comes back in network byte order, ready to be stored in sin_port.
  EXPECT_EQ(FindWildcardPort(configured), htons(25));
  ASSERT_TRUE(MergeListenAddresses(configured, local));
  ASSERT_EQ(configured.size(), 2u);
  EXPECT_EQ(configured[0].sin_addr.s_addr, htonl(kLoopback));
  EXPECT_EQ(configured[1].sin_addr.s_addr, htonl(kLan));
  for (const auto& a : configured) EXPECT_EQ(a.sin_port, htons(25));
}

TEST(ListenAddresses, OnlyLocalEntriesStayInLocalOrder) {
  const ListenAddressList local = {MakeListenAddress(kLoopback, 0), MakeListenAddress(kLan, 0)};
  ListenAddressList configured = {MakeListenAddress(kLan, 25), MakeListenAddress(kForeign, 25),
                                  MakeListenAddress(kLoopback, 26), MakeListenAddress(kLoopback, 27)};
  ASSERT_TRUE(MergeListenAddresses(configured, local));
  // The foreign address is dropped. Loopback comes first as in the local list, with its ports 26
  // and 27 in configured order, then the LAN address.
  ASSERT_EQ(configured.size(), 3u);
  EXPECT_EQ(ntohs(configured[0].sin_port), 26);
  EXPECT_EQ(ntohs(configured[1].sin_port), 27);
  EXPECT_EQ(configured[2].sin_addr.s_addr, htonl(kLan));

  ListenAddressList foreign = {MakeListenAddress(kForeign, 25)};
  // With no local entry left the merge fails and leaves the list as it was.
  EXPECT_FALSE(MergeListenAddresses(foreign, local));
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0].sin_addr.s_addr, htonl(kForeign));
}

TEST(ListenAddresses, LocalListHasLoopbackAndNoWildcard) {
  ListenAddressList local;
  ASSERT_TRUE(ListLocalAddresses(local));
  bool loopback = false;
  for (const auto& a : local) {
    EXPECT_EQ(a.sin_family, AF_INET);
    // Local addresses carry no port; merging supplies it from the configuration.
    EXPECT_EQ(a.sin_port, 0);
    EXPECT_NE(a.sin_addr.s_addr, 0u);
    loopback |= a.sin_addr.s_addr == htonl(kLoopback);
  }
  EXPECT_TRUE(loopback);
}

TEST(SocketSet, ListensOnLoopbackAndRefusesAPortInUse) {
  CSocketSet set;
  // Port 0 lets the kernel choose a free port, so the test cannot collide with another listener.
  ASSERT_TRUE(set.OpenListenSocket(MakeListenAddress(kLoopback, 0)));
  ASSERT_EQ(set.Count(), 1u);
  const uint16_t port = BoundPort(set.Sockets()[0]);
  // A program started by exec must not inherit the listening socket, or the port would stay in use
  // after it is closed here.
  EXPECT_NE(fcntl(set.Sockets()[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(CanConnect(kLoopback, port));
  // The port is held by the set's own socket. A failed open must leave the set unchanged, hence
  // the count of 1 below.
  EXPECT_FALSE(set.OpenListenSocket(MakeListenAddress(kLoopback, port)));
  EXPECT_EQ(set.Count(), 1u);

  fd_set fds;
  FD_ZERO(&fds);
  int highest = -1;
  EXPECT_TRUE(set.FillFdSet(highest, fds));
  EXPECT_EQ(highest, set.Sockets()[0]);
  EXPECT_TRUE(FD_ISSET(highest, &fds));

  set.CloseAll();
  EXPECT_EQ(set.Count(), 0u);
  // With no sockets the return value tells the caller there is nothing to wait for, and highest is
  // reset to 0 instead of keeping the closed descriptor.
  EXPECT_FALSE(set.FillFdSet(highest, fds));
  EXPECT_EQ(highest, 0);
  EXPECT_FALSE(CanConnect(kLoopback, port));
}

TEST(SocketSet, WildcardExpandsAndListensOnLoopback) {
  // A wildcard entry needs a real port, held on every address for the test.
  const ReservedPort reserved("0.0.0.0");
  const uint16_t port = static_cast<uint16_t>(reserved.port());
  ListenAddressList configured = {MakeListenAddress(0, port)};
  ASSERT_TRUE(ExpandListenAddresses(configured));
  CSocketSet set;
  bool loopback = false;
  for (const auto& a : configured) {
    EXPECT_EQ(ntohs(a.sin_port), port);
    // Expansion must yield nothing but addresses that can be bound on this machine, so a single
    // failure ends the test.
    ASSERT_TRUE(set.OpenListenSocket(a));
    loopback |= a.sin_addr.s_addr == htonl(kLoopback);
  }
  ASSERT_TRUE(loopback);
  EXPECT_TRUE(CanConnect(kLoopback, port));
  std::vector<pollfd> polled;
  EXPECT_TRUE(set.FillPollSet(polled));
  // One poll entry for each socket held.
  EXPECT_EQ(polled.size(), set.Count());
  set.CloseAll();
}

TEST(SocketSet, KeepsTheSocketsOfAddressesThatStayAndBindsOnlyNewOnes) {
  const ReservedPort first_port, second_port;
  const ListenAddress first = MakeListenAddress(kLoopback, static_cast<uint16_t>(first_port.port()));
  const ListenAddress second = MakeListenAddress(kLoopback, static_cast<uint16_t>(second_port.port()));
  CSocketSet set;
  std::vector<uint16_t> bound;
  // The binder notes each port before binding for real. The list shows at the end whether keeping
  // a socket caused another bind.
  set.SetBinder([&bound](const ListenAddress& address) {
    bound.push_back(ntohs(address.sin_port));
    return BindListenAddress(address);
  });
  ASSERT_TRUE(set.OpenListenSocket(first));
  ASSERT_TRUE(set.OpenListenSocket(second));
  EXPECT_TRUE(set.Holds(first));
  EXPECT_FALSE(set.Holds(MakeListenAddress(kLoopback, 1)));
  // Sockets stand in the order they were opened, so index 1 belongs to second.
  const int kept = set.Sockets()[1];
  // A client waiting in the kept socket's backlog is not reset.
  const int waiting = socket(AF_INET, SOCK_STREAM, 0);
  // Succeeds without an accept: the connection waits in the backlog, which closing the socket
  // would discard.
  ASSERT_EQ(connect(waiting, reinterpret_cast<const sockaddr*>(&second), sizeof second), 0);

  set.KeepOnly({second});
  ASSERT_EQ(set.Count(), 1u);
  // The same descriptor number, with the accept below, shows that the socket was kept and not
  // opened anew.
  EXPECT_EQ(set.Sockets()[0], kept);
  EXPECT_FALSE(set.Holds(first));
  EXPECT_FALSE(CanConnect(kLoopback, ntohs(first.sin_port)));
  const int accepted = accept(kept, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  // One byte sent from the accepted end must arrive at the waiting client, which proves that both
  // are the same connection.
  EXPECT_EQ(write(accepted, "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(read(waiting, &byte, 1), 1);
  // Two binds in all, one for each open; KeepOnly added none.
  EXPECT_EQ(bound, (std::vector<uint16_t>{ntohs(first.sin_port), ntohs(second.sin_port)}));
  close(accepted);
  close(waiting);
  set.CloseAll();
}

}  // namespace
