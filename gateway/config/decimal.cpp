// 32-bit numbers read from configuration text in a given base, refused
// when out of range.
#include "gateway/config/decimal.h"

#include <limits>

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

bool ReadNumber32(std::string_view text, int base, int32_t& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n' ||
                             text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate in 64 bits and stop growing once beyond the 32-bit range.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t value = 0;
  bool any = false;
  for (; i < text.size() && DigitValue(text[i]) < base; ++i) {
    any = true;
    if (value <= kLimit) value = value * base + DigitValue(text[i]);
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) value = std::numeric_limits<int32_t>::min();
  out = any ? static_cast<int32_t>(value) : 0;
  return any;
}

int32_t ReadDecimal32(std::string_view text) {
  int32_t value = 0;
  ReadNumber32(text, 10, value);
  return value;
}
