// AuthInfo: the credentials NetSetAuthInfo hands the core (the proxy's),
// with their Basic phrase, and the base64 encoder that makes it.
#pragma once

#include <string>

struct AuthInfo {
  std::string user;
  std::string password;
  std::string basic;  // base64 of user:password
};

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string Base64Encode(const std::string& text);
