// Descrambling and the bit-stream decompressor of packed base blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

// XORs every byte i with the low 8 bits of i.
void descramble_block(std::span<uint8_t> data);

constexpr int64_t kUnpackError = -1;

// Decompresses `packed` into `output`; returns the bytes produced, or
// kUnpackError when the stream would read past its input or write past the
// output or before its start. The yield function runs on every sixth reload
// of the control word (counted process-wide).
int64_t unpack_block(std::span<const uint8_t> packed, std::span<uint8_t> output, const std::function<void()>& yield);
int64_t unpack_block_plain(std::span<const uint8_t> packed, std::span<uint8_t> output);
