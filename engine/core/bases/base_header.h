// The header of a base file: where it lies, and the date it gives. Shared by
// the loader and by the updater, which compares the date of the bases it
// finds installed with the date of a set it is offered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "engine/core/runtime/field.h"

namespace base_header {

inline constexpr char kMagic[4] = {'T', 'W', '.', '8'};
inline constexpr uint32_t kSize = 70;
// The header lies at one of these offsets, tried in this order.
inline constexpr uint32_t kOffsets[] = {64, 128, 144};

struct Date {
  uint16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint16_t milliseconds = 0;
};

// The date of a header of kSize bytes.
inline Date date_of(const uint8_t* header) {
  Date date;
  date.year = rt::field<uint16_t>(header, 40);
  date.month = header[42];
  date.day = header[46];
  date.hour = header[48];
  date.minute = header[50];
  date.second = header[52];
  date.milliseconds = rt::field<uint16_t>(header, 54);
  return date;
}

// True when the header holds records (an empty one gives no date).
inline bool has_records(const uint8_t* header) { return rt::field<uint32_t>(header, 20) != 0; }

// The header among the first size bytes of a file, at the first offset that
// holds the magic; nullptr when none does.
inline const uint8_t* find(const uint8_t* data, size_t size) {
  for (uint32_t at : kOffsets) {
    if (at + kSize <= size && std::memcmp(data + at, kMagic, sizeof kMagic) == 0) return data + at;
  }
  return nullptr;
}

}  // namespace base_header
