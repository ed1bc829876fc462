// stdSocket: the network module's non-blocking IPv4 TCP socket. Every wait
// is cut into one-second poll steps with a cancel check of the core between
// them, so a connect, send or receive can be cancelled and ends after the
// configured time-out (0 never expires).
//
// Results: a positive value is success (or a byte count); 0 is a failed
// Connect or the end of the stream for Recv; the negative codes below.
#pragma once

#include <memory>
#include <string>

#include "updater/model/log.h"
#include "updater/transfer/sock_system.h"

class netCore;

enum SocketResult : int {
  kSockNoData = -2,  // still nothing after the retries of Recv
  kSockTimedOut = -3,
  kSockCancelled = -4,
  kSockUnresolved = -5,  // host name not resolved
  kSockError = -6,       // no socket, or a socket error during a wait
};

enum WaitDirection : int { kWaitRead = 0, kWaitWrite = 1 };

class stdSocket {
 public:
  // A socket of a core takes its time-out and cancel check; without a core
  // the time-out is 30 seconds and nothing cancels it.
  explicit stdSocket(netCore* core);
  stdSocket(Log* log, unsigned timeout);
  stdSocket(const stdSocket&) = delete;
  stdSocket& operator=(const stdSocket&) = delete;
  ~stdSocket();

  bool Create();
  bool SetOptions();
  bool Close();
  bool Shutdown();
  int Connect(const char* host, int port);
  // Binds any local address at the port after probing that no one listens
  // there (a zero port skips the probe and lets the system choose).
  bool Bind(int port);
  // Binds one local address; port 0 lets the system choose (BoundPort tells).
  bool BindAddress(const char* address, int port);
  int BoundPort() const;
  bool Listen(int backlog);
  std::unique_ptr<stdSocket> Accept();
  std::string GetOwnAddress() const;
  std::string GetPeerAddress() const;

  int Send(const void* data, int length, int flags);
  // Sends all of the data, continuing short sends; the byte count, or the
  // failing Send's result.
  int SendFully(const void* data, int length, int flags = 0);
  int Recv(void* buffer, int length, int flags);
  bool SendAll(const void* data, int length);
  int RecvEx(void* buffer, int length);
  bool IsProcessingRequest() const;
  static bool WouldBlock();

  int WaitForTime(int direction, unsigned seconds);
  int RealWait(int direction);

  int Descriptor() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  unsigned Timeout() const { return timeout_; }

 private:
  int CancelCheck();
  int WaitLogged(int direction, const char* timeout_text);

  int fd_ = -1;
  unsigned timeout_ = 30;
  bool ProcessingRequest_ = false;
  Log* log_ = nullptr;
  netCore* core_ = nullptr;
};
