#pragma once
// The value of one hexadecimal digit of either letter case, as the codecs
// and the header readers decode escapes ("=3D", "%20").
constexpr int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
