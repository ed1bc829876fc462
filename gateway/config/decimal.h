#pragma once
// Reading numbers out of configuration text.
#include <cstdint>
#include <string_view>

// Reads an optional sign and the digits that follow, base 10, as far as they
// go; a value beyond the signed 32-bit range becomes the nearest bound, so
// "4294967297" can never wrap round to a small number. No digits read as 0.
int32_t ReadDecimal32(std::string_view text);

// Like ReadDecimal32 with the given base (leading blanks skipped); false when
// no digit could be read.
bool ReadNumber32(std::string_view text, int base, int32_t& out);
