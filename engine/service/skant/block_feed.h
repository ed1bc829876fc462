// The block buffering shared by the Merkle-Damgard hashes of this folder:
// bytes gather in a 64-byte block, and every full block is transformed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace skant {

template <typename Transform>
void FeedBlocks(uint8_t (&block)[64], uint64_t* count, const void* data, size_t length, Transform transform) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t used = *count % 64;
  *count += length;
  while (length > 0) {
    if (used == 0 && length >= 64) {
      // Whole blocks straight from the input, without the copy.
      transform(bytes);
      bytes += 64;
      length -= 64;
      continue;
    }
    const size_t take = std::min(length, 64 - used);
    std::memcpy(block + used, bytes, take);
    used += take;
    bytes += take;
    length -= take;
    if (used == 64) {
      transform(block);
      used = 0;
    }
  }
}

}  // namespace skant
