// UrlInfo: the update source the network module talks to, with the
// connection kept for it between files (HTTP keep-alive or FTP control).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "updater/transfer/source_url.h"
#include "updater/transfer/std_socket.h"

struct UrlInfo {
  int protocol = kProtoNone;
  std::string url;    // normalised, credentials removed
  std::string given;  // as set, for the same-URL test only (may hold a password)
  std::string host;
  std::string address;  // dotted
  std::string path;
  uint16_t port = 0;
  bool proxy = false;
  std::string proxy_address;
  uint16_t proxy_port = 0;
  bool ProxyForceThrough = false;
  int force_through_count = 0;
  std::string identity;
  // Credentials of the origin server, from the URL only.
  bool origin_credentials = false;
  std::string user;
  std::string password;
  std::string origin_basic;            // base64 of user:password
  std::unique_ptr<stdSocket> session;  // keep-alive or FTP control connection
  std::unique_ptr<stdSocket> data;     // FTP data connection
  std::string control_pending;         // FTP control bytes received past the last reply
  // Sockets closed while a wait on them may still be unwinding; freed with
  // the record.
  std::vector<std::unique_ptr<stdSocket>> retired;

  // Closes and forgets a socket without freeing it under a running call.
  void Retire(std::unique_ptr<stdSocket>& socket);
  // "host" or "host:port" when the URL names a port other than the default.
  std::string Authority(uint16_t default_port) const;
};
