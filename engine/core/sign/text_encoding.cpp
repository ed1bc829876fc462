// The 64-symbol text encoding and decoding of signature values and key
// records.
#include "engine/core/sign/text_encoding.h"

#include <array>
#include <cstring>

namespace zumsign {
namespace {

// Symbol values are 0 to 63, so 0xFF cannot be mistaken for one.
constexpr uint8_t kNotSymbol = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kNotSymbol;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kSignSymbols[i])] = i;
  return table;
}

constexpr auto kDecode = MakeDecodeTable();

}  // namespace

// Three bytes make four symbols; one or two left over make two or three, without padding
// characters. So 27 bytes give 36 symbols and 28 give 38.
size_t sign_text_encoded_size(size_t count) {
  size_t rest = count % 3;
  return count / 3 * 4 + (rest == 1 ? 2 : rest == 2 ? 3 : 0);
}

size_t sign_text_symbol_run(const char* text, size_t length) {
  size_t n = 0;
  while (n < length && kDecode[static_cast<uint8_t>(text[n])] != kNotSymbol) ++n;
  return n;
}

size_t sign_text_decode(const char* text, size_t length, uint8_t* buffer, size_t capacity) {
  if (text == nullptr || buffer == nullptr) return 0;
  size_t symbols = sign_text_symbol_run(text, length);
  // This bound can exceed the bytes written: 3 symbols ask for capacity 3 but yield 2 bytes. For
  // whole groups of four it is exact.
  if (capacity < symbols % 4 + symbols / 4 * 3) return 0;
  uint32_t bits = 0;
  int held = 0;
  size_t written = 0;
  for (size_t i = 0; i < symbols; ++i) {
    bits |= static_cast<uint32_t>(kDecode[static_cast<uint8_t>(text[i])]) << held;
    held += 6;
    if (held >= 8) {
      buffer[written++] = static_cast<uint8_t>(bits);
      bits >>= 8;
      held -= 8;
    }
  }
  // Fewer than 8 bits left over are dropped: two symbols hold 12 bits, giving one byte and 4
  // unused bits.
  return written;
}

size_t sign_text_encode(const uint8_t* bytes, size_t count, char* buffer, size_t capacity) {
  if (bytes == nullptr || buffer == nullptr) return 0;
  // Output grows faster than input is read, so encoding onto the source would overwrite unread
  // bytes.
  if (static_cast<const void*>(bytes) == static_cast<const void*>(buffer)) return 0;
  size_t needed = sign_text_encoded_size(count);
  if (capacity < needed) return 0;
  uint32_t bits = 0;
  int held = 0;
  size_t written = 0;
  for (size_t i = 0; i < count; ++i) {
    bits |= static_cast<uint32_t>(bytes[i]) << held;
    held += 8;
    // Every third byte brings held to 12 and gives two symbols.
    while (held >= 6) {
      buffer[written++] = kSignSymbols[bits & 63];
      bits >>= 6;
      held -= 6;
    }
  }
  if (held > 0) buffer[written++] = kSignSymbols[bits & 63];
  return written;
}

size_t sign_text_encode_inplace(const uint8_t* bytes, size_t count, char* buffer, size_t capacity) {
  if (bytes == nullptr || buffer == nullptr) return 0;
  if (capacity < sign_text_encoded_size(count)) return 0;
  // Encode from a copy of the source, 12 bytes (16 symbols) at a time from the
  // end backwards, so an output that starts where the input does never
  // overwrites bytes still to be read.
  size_t written = sign_text_encoded_size(count);
  // Twelve bytes are exactly 96 bits, or 16 symbols, so no bits pass between groups and each can
  // be encoded alone. For 30 bytes, the 6-byte tail goes to offset 32 first, then group 1 to 16,
  // then group 0 to 0.
  size_t groups = count / 12;
  size_t tail = count - groups * 12;
  uint8_t group[12];
  char symbols[16];
  if (tail > 0) {
    std::memcpy(group, bytes + groups * 12, tail);
    size_t n = sign_text_encode(group, tail, symbols, sizeof(symbols));
    std::memcpy(buffer + groups * 16, symbols, n);
  }
  for (size_t g = groups; g-- > 0;) {
    std::memcpy(group, bytes + g * 12, 12);
    sign_text_encode(group, 12, symbols, sizeof(symbols));
    std::memcpy(buffer + g * 16, symbols, 16);
  }
  return written;
}

}  // namespace zumsign
