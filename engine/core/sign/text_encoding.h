#pragma once
// The 64-symbol text encoding of signature values and key records.

#include <cstddef>
#include <cstdint>

// The 64-symbol text encoding of signature values and key records. Bits are
// packed least significant first; the symbols need no escaping inside XML
// attributes or file names.

namespace zumsign {

inline constexpr char kSignSymbols[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";

// Number of symbols that encode `count` bytes.
size_t sign_text_encoded_size(size_t count);

// Decodes up to the first character that is not a symbol (or `length`).
// Returns the bytes written; 0 when `capacity` is below
// (length % 4) + (length / 4) * 3 for the symbols present.
size_t sign_text_decode(const char* text, size_t length, uint8_t* buffer, size_t capacity);

// Number of leading characters of `text` (at most `length`) that are symbols.
size_t sign_text_symbol_run(const char* text, size_t length);

// Returns the symbols written; 0 when the buffer is too small, an argument is
// null or source and destination are the same. No terminator is written.
size_t sign_text_encode(const uint8_t* bytes, size_t count, char* buffer, size_t capacity);
// The same for overlapping areas.
size_t sign_text_encode_inplace(const uint8_t* bytes, size_t count, char* buffer, size_t capacity);

}  // namespace zumsign
