#pragma once
// The TCP connection of a delivery worker to the next relay. Connecting is
// bounded by a time-out and refused beforehand when the target is one of the
// gateway's own listening addresses, so that a domain whose MX points back
// here does not make the gateway deliver to itself.
#include <vector>

#include "gateway/core/addr.h"
#include "gateway/smtp/listen_sockets.h"
#include "gateway/smtp/socket_helper.h"

// The connection to a remote host as the SMTP client sees it.
class CRemote {
 public:
  virtual ~CRemote() = default;
  virtual int GetReadSocket() = 0;
  virtual int GetWriteSocket() = 0;
};

class CTCPRemote : public CRemote, public CSocketHelper {
 public:
  // kLocalFailure: this process could not make a socket (no descriptor
  // left, no memory): nothing was learnt of the target.
  enum ConnectResult { kConnected = 0, kLoop = 1, kFailed = 2, kLocalFailure = 3 };

  CTCPRemote() = default;
  // The descriptor is not closed here: the worker closes it.
  ~CTCPRemote() override = default;

  int GetReadSocket() override { return socket_; }
  int GetWriteSocket() override { return socket_; }

  // 0 connected, 1 the target is one of our own listening addresses (no socket
  // is made), 3 no socket could be made (LocalError says why), 2 any other
  // failure. On failure no socket is left open and the descriptor is 0.
  virtual int Connect(const addr_t& target, int timeout_seconds, const ListenAddressList& own_addresses);

  // The connection itself: throws ESMTPLoop, ESMTPTimeout ("421 Timeout") or
  // ESMTPFatal ("554 ...").
  void ConnectTo(const addr_t& target, int timeout_seconds, const ListenAddressList& own_addresses);

  // The errno of the last kLocalFailure.
  int LocalError() const { return local_error_; }

 private:
  int socket_ = 0;
  int local_error_ = 0;
};
