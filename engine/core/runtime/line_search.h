// The search behind "__Find_Line": the first line start in a block of base
// memory that begins with one of a few prefixes, done natively so that a
// module's walk over a whole file costs about a memchr of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct LinePrefix {
  std::string_view text;  // in lower case where any_case
  bool any_case = false;
};

// The prefixes looked for; more are not.
inline constexpr size_t kMaxPrefixes = 16;

// The offset of the first line start in data at which one of the prefixes
// begins, or may (the data ends first), or data.size(). Offset 0 is a line
// start when `at_line_start` says so; any other offset is one when the byte
// before it is a CR or an LF (CR LF, LF and a CR alone all end a line).
size_t FindLine(std::span<const uint8_t> data, bool at_line_start, std::span<const LinePrefix> prefixes);
