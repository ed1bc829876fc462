// Request path splitting and base64 for the core's records.
#include "updater/transfer/net_file_info.h"

bool SplitRequestPath(const std::string& path, std::string* name, std::string* rpath) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  const size_t last = path.rfind('/');
  if (last == std::string::npos || last + 1 == path.size()) {
    *name = path;
    *rpath = "/";
  } else {
    *name = path.substr(last + 1);
    size_t start = 0;
    while (start + 1 < last && path[start] == '/' && path[start + 1] == '/') ++start;
    const std::string directory = path.substr(start, last - start);
    if (directory.empty() || directory == "/") {
      *rpath = "/";
    } else {
      *rpath = (directory[0] == '/' ? "" : "/") + directory + "/";
    }
  }
  return !name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos;
}

std::string Base64Encode(const std::string& text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) |
                       (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t left = text.size() - i;
  if (left > 0) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}
