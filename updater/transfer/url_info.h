// UrlInfo: the update source the network module talks to, with the
// connection kept for it between files (HTTP keep-alive or FTP control).
// ParseSourceUrl is the pure parser behind netCore::SetURL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "updater/transfer/net_error.h"
#include "updater/transfer/std_socket.h"

enum NetProtocol : int {
  kProtoNone = 0,
  kProtoHttp = 1,
  kProtoFtpActive = 2,   // data connections by PORT
  kProtoFtpPassive = 3,  // data connections by PASV
  kProtoLocal = 4,       // a local or mounted folder ("smb")
};

// What a source URL says, credentials kept apart from the loggable text.
struct SourceUrl {
  int protocol = kProtoNone;
  std::string url;   // normalised, without credentials: safe to log
  std::string host;  // as written
  std::string path;  // base path, normalised, may be empty
  uint16_t port = 0;  // 0: the protocol's default
  bool has_credentials = false;  // "user[:password]@" before the host
  std::string user;
  std::string password;
};

// Plain paths become "smb://localhost/" + path, "//server/share" gets "smb:".
std::string NormalizeSourceUrl(const std::string& url);

// Parses a normalised URL. kNetWrongUsage for a malformed address, an unknown
// scheme (including "https": there is no TLS here) or a control character.
NetError ParseSourceUrl(const std::string& normalized, bool activeFtp, SourceUrl* out, Log* log);

// "/" runs at the front become one; a path longer than one character loses
// its trailing "/"s, and "/" alone becomes empty.
std::string NormalizeBasePath(const std::string& path);

struct UrlInfo {
  int protocol = kProtoNone;
  std::string url;      // normalised, credentials removed
  std::string given;    // as set, for the same-URL test only (may hold a password)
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
  std::string origin_basic;  // base64 of user:password
  std::unique_ptr<stdSocket> session;  // keep-alive or FTP control connection
  std::unique_ptr<stdSocket> data;     // FTP data connection
  std::string control_pending;  // FTP control bytes received past the last reply
  // Sockets closed while a wait on them may still be unwinding; freed with
  // the record.
  std::vector<std::unique_ptr<stdSocket>> retired;

  // Closes and forgets a socket without freeing it under a running call.
  void Retire(std::unique_ptr<stdSocket>& socket);
  // "host" or "host:port" when the URL names a port other than the default.
  std::string Authority(uint16_t default_port) const;
};
