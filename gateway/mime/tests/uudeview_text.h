#pragma once
// yEnc and xxencode texts for the tests of their readers (the gateway's
// decoders and the analysis of parts and texts that hold them).
#include <algorithm>
#include <string>

// yEnc as an encoder writes it: every byte plus 42, NUL, LF, CR and "="
// escaped, lines of 128, between "=ybegin" and "=yend" lines.
inline std::string YencText(const std::string& data, const std::string& between = "") {
  std::string text = "=ybegin line=128 size=" + std::to_string(data.size()) + " name=e.com\r\n" + between;
  size_t column = 0;
  for (const char byte : data) {
    const auto c = static_cast<unsigned char>(static_cast<unsigned char>(byte) + 42);
    if (c == 0 || c == '\n' || c == '\r' || c == '=') {
      text += '=';
      text += static_cast<char>(c + 64);
      column += 2;
    } else {
      text += static_cast<char>(c);
      ++column;
    }
    if (column >= 128) {
      text += "\r\n";
      column = 0;
    }
  }
  return text + "\r\n=yend size=" + std::to_string(data.size()) + "\r\n";
}

// xxencode: uuencode's lines with the alphabet "+-0-9A-Za-z".
inline std::string XxText(const std::string& data) {
  static const std::string kAlphabet = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string text = "begin 644 e.com\n";
  for (size_t at = 0; at < data.size(); at += 45) {
    const std::string chunk = data.substr(at, 45) + std::string(2, '\0');
    const size_t n = std::min<size_t>(45, data.size() - at);
    text += kAlphabet[n];
    for (size_t i = 0; i < n; i += 3) {
      const unsigned group = (static_cast<unsigned char>(chunk[i]) << 16) |
                             (static_cast<unsigned char>(chunk[i + 1]) << 8) | static_cast<unsigned char>(chunk[i + 2]);
      for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(group >> shift) & 63];
    }
    text += "\n";
  }
  return text + "+\nend\n";
}
