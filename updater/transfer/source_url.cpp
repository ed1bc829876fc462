// Source URL normalisation and parsing.
#include "updater/transfer/source_url.h"

#include <cctype>
#include <cstring>

#include "updater/model/value_checks.h"
#include "updater/transfer/net_log.h"

namespace {

constexpr const char* kUnit = "netCore";

bool HasControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 && HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// 1 to 65535 in decimal digits.
bool IsPortNumber(const std::string& digits) {
  unsigned long port = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535) return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  return !digits.empty() && port != 0 && port <= 65535;
}

int SchemeProtocol(const std::string& scheme, bool activeFtp) {
  std::string lower;
  for (char c : scheme) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "http") return kProtoHttp;
  if (lower == "ftp") return activeFtp ? kProtoFtpActive : kProtoFtpPassive;
  if (lower == "smb") return kProtoLocal;
  return kProtoNone;
}

}  // namespace

std::string NormalizeSourceUrl(const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  if (url.rfind("//", 0) == 0) return "smb:" + url;
  return "smb://localhost/" + url;
}

std::string NormalizeBasePath(const std::string& path) {
  size_t start = 0;
  while (start + 1 < path.size() && path[start] == '/' && path[start + 1] == '/') ++start;
  std::string out = path.substr(start);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

NetError ParseSourceUrl(const std::string& normalized, bool activeFtp, SourceUrl* out, Log* log) {
  *out = SourceUrl{};
  const size_t marker = normalized.find("://");
  if (marker == std::string::npos || HasControl(normalized)) return kNetWrongUsage;
  out->protocol = SchemeProtocol(normalized.substr(0, marker), activeFtp);
  if (out->protocol == kProtoNone) return kNetWrongUsage;

  const std::string rest = normalized.substr(marker + 3);
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);

  // Credentials of the origin server come from the URL alone; they are kept
  // out of the URL text that reaches the log.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    const std::string userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = userinfo.find(':');
    out->has_credentials = true;
    out->user = PercentDecode(userinfo.substr(0, colon));
    if (colon != std::string::npos) out->password = PercentDecode(userinfo.substr(colon + 1));
    if (HasControl(out->user) || HasControl(out->password) || out->user.empty()) {
      return kNetWrongUsage;
    }
  }

  const size_t colon = authority.find(':');
  out->host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string digits = authority.substr(colon + 1);
    if (!IsPortNumber(digits)) return kNetWrongUsage;
    out->port = static_cast<uint16_t>(std::stoul(digits));
  } else {
    NetLog(log, kUnit, "port info not detected, will use protocol defaults");
  }
  out->path = NormalizeBasePath(path);
  // A "/" in a password can pass for the end of the authority: the text
  // is cleaned like any other shown address.
  out->url = UrlForDisplay(normalized.substr(0, marker + 3) + authority + path);
  if (out->host.empty()) {
    NetLog(log, kUnit, "can't set url, wrong format: hostname part wasn't found");
    return kNetWrongUsage;
  }
  return kNetOk;
}

std::string UrlForDisplay(const std::string& url) {
  const size_t marker = url.find("://");
  const size_t start = marker == std::string::npos ? (url.rfind("//", 0) == 0 ? 2 : std::string::npos) : marker + 3;
  if (start == std::string::npos) return url;
  // A password may hold "/" (and "@"), so the user information can reach up
  // to the last "@": everything before it is hidden, also when that hides a
  // part of a path that merely holds "@".
  const size_t at = url.rfind('@');
  if (at != std::string::npos && at >= start) return url.substr(0, start) + "***" + url.substr(at);
  // An authority whose port is no number may be "user:password" without
  // its "@": it is hidden whole.
  const size_t end = url.find('/', start);
  const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos || IsPortNumber(authority.substr(colon + 1))) return url;
  return url.substr(0, start) + "***" + (end == std::string::npos ? std::string() : url.substr(end));
}

bool IsSupportedSource(const std::string& url) {
  SourceUrl parsed;
  return !url.empty() && ParseSourceUrl(NormalizeSourceUrl(url), false, &parsed, nullptr) == kNetOk;
}
