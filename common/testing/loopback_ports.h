// Ports of the loopback for tests, handed out by the kernel and never given
// up before the test is done with them: a port given up can be taken by any
// other test running beside this one, and then the connect meant for "nobody"
// or for our peer reaches a stranger.
#pragma once

#include <string>

// A port of a loopback address held by a bound socket that does not listen:
// a connection to it is refused, and no one else gets it from the kernel
// while the object lives. The socket has SO_REUSEADDR, so a peer program that
// binds with SO_REUSEADDR too (nginx, vsftpd, smtp-sink, tinyproxy, squid,
// Python's socket servers) can take the port over and listen on it while it
// stays held. "0.0.0.0" holds the port on every address, for code that
// listens on each local address in turn. Throws std::runtime_error when no
// port can be had, std::invalid_argument for an address outside the loopback.
class ReservedPort {
 public:
  explicit ReservedPort(const std::string& address = "127.0.0.1");
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A socket listening on a kernel-chosen port of 127.0.0.1, for a peer the
// test plays itself or for the server under test to take over. Throws
// std::runtime_error when it cannot listen.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  // One connection, blocking; -1 on failure.
  int Accept();
  // Hands the socket to the caller, who closes it.
  int Release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// True once something accepts connections on address:port, waiting at most
// about `seconds`.
bool WaitForPort(int port, const std::string& address = "127.0.0.1", int seconds = 10);
