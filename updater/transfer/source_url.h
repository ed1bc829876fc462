// SourceUrl: what a source address says, and the pure parser behind
// netCore::SetURL that reads it.
#pragma once

#include <cstdint>
#include <string>

#include "updater/model/log.h"
#include "updater/transfer/net_error.h"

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
  std::string url;               // normalised, without credentials: safe to log
  std::string host;              // as written
  std::string path;              // base path, normalised, may be empty
  uint16_t port = 0;             // 0: the protocol's default
  bool has_credentials = false;  // "user[:password]@" before the host
  std::string user;
  std::string password;
};

// Plain paths become "smb://localhost/" + path, "//server/share" gets "smb:".
std::string NormalizeSourceUrl(const std::string& url);

// Parses a normalised URL. kNetWrongUsage for a malformed address, an unknown
// scheme (including "https": there is no TLS here) or a control character.
NetError ParseSourceUrl(const std::string& normalized, bool activeFtp, SourceUrl* out, Log* log);

// The URL for a log, the console or a message: everything from the scheme
// to the last "@" becomes "***" ("ftp://***@host/"), since a password may
// hold "/" or "@"; an authority without "@" whose port is no number (a
// password without its "@") is hidden whole; anything else stays.
std::string UrlForDisplay(const std::string& url);

// True when the network module can fetch from the address: http, ftp, smb
// and plain folder paths, well formed.
bool IsSupportedSource(const std::string& url);

// "/" runs at the front become one; a path longer than one character loses
// its trailing "/"s, and "/" alone becomes empty.
std::string NormalizeBasePath(const std::string& path);
