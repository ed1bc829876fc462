// The record checksum of the bases (also offered to modules as "_Check_Sum").
#pragma once

#include <cstddef>
#include <cstdint>

inline uint32_t record_checksum(const uint8_t* data, size_t length) {
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i) {
    h = i < 4 ? (h ^ (h << 8) ^ data[i]) : (h ^ (h << 1) ^ data[i]);
  }
  return h;
}
