#pragma once
// The three-digit code that starts an SMTP reply line.
#include <string_view>

inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The code at the start of text; false (code untouched) when text does not
// start with three digits.
inline bool ReadReplyCode(std::string_view text, unsigned& code) {
  if (text.size() < 3 || !IsAsciiDigit(text[0]) || !IsAsciiDigit(text[1]) || !IsAsciiDigit(text[2])) return false;
  code = static_cast<unsigned>((text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0'));
  return true;
}
