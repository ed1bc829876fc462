#pragma once
// The check of the signature lines that end a signed data file.

#include <cstddef>
#include <cstdint>

#include "engine/core/sign/key_record.h"

// The check of the signature block that ends a signed data file.

namespace zumsign {

inline constexpr size_t kSignLineSize = 64;
inline constexpr size_t kSignMaxLines = 20;
inline constexpr size_t kSignValueSymbols = 36;
inline constexpr size_t kSignValueBytes = 27;
inline constexpr size_t kSignTextSize = kKeyIdOnLine + kSignValueSymbols;  // 58
inline constexpr uint8_t kSignLineHead[4] = {0x0D, 0x0A, 0x3B, 0x20};
inline constexpr uint8_t kSignLineTail[2] = {0xAD, 0xAD};
inline constexpr size_t kSignMinWorkBuffer = 65;

// True when the 64 bytes at p have the shape of a signature line.
bool sign_is_line(const uint8_t* p);

// Fills `lines` with the start of each line of the trailing block, last line
// first; `count` is the capacity in and the number found out. With
// `allow_at_start` false at least one byte must precede the block.
int sign_find_lines(const uint8_t* data, int64_t length, const uint8_t** lines, size_t* count, size_t* signed_length,
                    bool allow_at_start = false);

int sign_check_buffer(const void* data, size_t length, size_t* signed_length, bool use_builtin, const SignKeyRef* keys,
                      size_t key_count, bool all_keys);

// Reader of sign_check_stream: fills up to `size` bytes, returns the count or
// a negative number on failure.
using SignReader = int64_t (*)(void* handle, void* buffer, size_t size);

int sign_check_stream(SignReader reader, void* handle, void* buffer, size_t buffer_size, size_t* signed_length,
                      bool use_builtin, const SignKeyRef* keys, size_t key_count, bool all_keys);

}  // namespace zumsign
