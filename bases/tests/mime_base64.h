// Base64 of the messages that tests and benchmarks build: lines of 76
// characters ended by CR LF, the last one too.
#pragma once

#include <cstdint>
#include <string>

namespace bundled {

inline std::string MimeBase64(const std::string& data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    const uint32_t n = uint32_t(uint8_t(data[i])) << 16 | (i + 1 < data.size() ? uint8_t(data[i + 1]) << 8 : 0) |
                       (i + 2 < data.size() ? uint8_t(data[i + 2]) : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
    if (out.size() % 78 == 76) out += "\r\n";
  }
  return out + "\r\n";
}

}  // namespace bundled
