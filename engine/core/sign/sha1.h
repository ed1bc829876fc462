#pragma once
// SHA-1 and the checksums of the data-file signature check.

#include <cstddef>
#include <cstdint>

// SHA-1 and the small checksums of the data-file signature check.
//
// The digest leaves sha1_final with each of the five words written least
// significant byte first, and the chaining words of the state keep only their
// top byte (shifted down). The verifier chains its second hash from exactly
// that state, so these two details are part of the signature format.

namespace zumsign {

struct Sha1State {
  uint8_t digest[20];  // written by sha1_final
  uint32_t h[5];       // chaining words
  uint64_t count;      // bytes hashed so far
  uint8_t block[64];   // pending bytes of the current block
};

// Largest chunk a caller hands to sha1_update in one piece.
inline constexpr size_t kSha1Chunk = 0x7000;

void sha1_init(Sha1State* state);
void sha1_transform(uint32_t h[5], const uint8_t block[64]);
void sha1_update(Sha1State* state, const void* data, size_t length);
void sha1_final(Sha1State* state);
// init, update in chunks of at most kSha1Chunk bytes, final.
void sha1_buffer(Sha1State* state, const void* data, size_t length);

uint32_t byte_sum(const void* data, size_t length);

// Reflected CRC-32 (polynomial 0xEDB88320) by table, with no inversion at
// start or end: callers seed the register themselves.
uint32_t crc32_update(size_t length, const void* data, uint32_t crc);

}  // namespace zumsign
