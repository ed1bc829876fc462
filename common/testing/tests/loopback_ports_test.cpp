// The loopback port helpers: a reserved port refuses connections and stays
// held, a listener hands its socket over, and a wait gives up.
#include "common/testing/loopback_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

sockaddr_in Address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A connect to 127.0.0.1:port; 0 when it connected, else the errno.
int ConnectError(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = Address(port);
  const int error = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  close(fd);
  return error;
}

// Binds a new socket to the port (with SO_REUSEADDR when asked); the socket,
// or -1 with errno.
int BindTo(int port, bool reuse) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = Address(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  const int error = errno;
  close(fd);
  errno = error;
  return -1;
}

TEST(ReservedPort, RefusesConnectionsAndStaysHeld) {
  const ReservedPort reserved;
  ASSERT_GT(reserved.port(), 0);
  EXPECT_EQ(ConnectError(reserved.port()), ECONNREFUSED);
  // A program that binds without SO_REUSEADDR cannot have the port.
  EXPECT_EQ(BindTo(reserved.port(), false), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  // Nor does the kernel hand it out again.
  for (int i = 0; i < 64; ++i) {
    const ReservedPort other;
    EXPECT_NE(other.port(), reserved.port());
  }
}

TEST(ReservedPort, APeerWithReuseAddressTakesItOver) {
  const ReservedPort reserved;
  const int peer = BindTo(reserved.port(), true);
  ASSERT_GE(peer, 0) << strerror(errno);
  ASSERT_EQ(listen(peer, 4), 0);
  EXPECT_TRUE(WaitForPort(reserved.port()));
  const int accepted = accept(peer, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  close(accepted);
  close(peer);
  EXPECT_EQ(ConnectError(reserved.port()), ECONNREFUSED);
}

TEST(ReservedPort, OnlyALoopbackAddress) {
  EXPECT_THROW(ReservedPort("192.0.2.1"), std::invalid_argument);
  EXPECT_THROW(ReservedPort("localhost"), std::invalid_argument);
  const ReservedPort second("127.0.0.2");
  EXPECT_GT(second.port(), 0);
  const ReservedPort every("0.0.0.0");
  EXPECT_EQ(BindTo(every.port(), false), -1);
  EXPECT_THROW(WaitForPort(every.port(), "0.0.0.0", 0), std::invalid_argument);
}

TEST(LoopbackListener, AcceptsAndHandsItsSocketOver) {
  LoopbackListener listener;
  ASSERT_GT(listener.port(), 0);
  EXPECT_TRUE(WaitForPort(listener.port()));
  const int accepted = listener.Accept();
  EXPECT_GE(accepted, 0);
  close(accepted);
  const int fd = listener.Release();
  EXPECT_EQ(listener.fd(), -1);
  EXPECT_EQ(ConnectError(listener.port()), 0);
  close(fd);
  EXPECT_EQ(ConnectError(listener.port()), ECONNREFUSED);
}

TEST(WaitForPort, GivesUpOnAPortNobodyListensOn) {
  const ReservedPort nobody;
  EXPECT_FALSE(WaitForPort(nobody.port(), "127.0.0.1", 0));
}

}  // namespace
