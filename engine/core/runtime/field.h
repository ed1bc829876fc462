// Little-endian fields at any byte offset of host buffers: base records, jump
// records, the page area and the work area. Host and guest are both
// little-endian, so a plain copy is the conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rt {

template <typename T>
T field(const uint8_t* data, size_t offset) {
  T value;
  std::memcpy(&value, data + offset, sizeof value);
  return value;
}

template <typename T>
void set_field(uint8_t* data, size_t offset, T value) {
  std::memcpy(data + offset, &value, sizeof value);
}

}  // namespace rt
