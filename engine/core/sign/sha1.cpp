// SHA-1 with the signature format's output and state, the byte sum and
// CRC-32.
#include "engine/core/sign/sha1.h"

#include <array>
#include <cstring>

namespace zumsign {
namespace {

// n must be 1 to 31, because a shift by 32 is undefined; the callers use 1, 5 and 30.
uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kCrcTable = MakeCrcTable();

// The counter takes each piece as a 16-bit signed amount, so pieces stay
// below 0x8000 bytes; larger inputs are cut up here.
void AddPiece(Sha1State* state, const uint8_t* p, size_t length) {
  // The fill level is derived from count, so it must be read before count grows. The two cannot be
  // tracked apart: a wrong count would also misplace pending bytes.
  size_t fill = static_cast<size_t>(state->count % 64);
  state->count += static_cast<uint64_t>(static_cast<int16_t>(length));
  if (fill != 0) {
    size_t take = 64 - fill < length ? 64 - fill : length;
    std::memcpy(state->block + fill, p, take);
    p += take;
    length -= take;
    // The block is still not full, so its bytes wait for the next call. Going on would transform a
    // partial block.
    if (fill + take < 64) return;
    sha1_transform(state->h, state->block);
  }
  // Whole blocks are hashed straight from the input. Only the remainder is copied, to the start of
  // block, where the next call's fill expects it.
  for (; length >= 64; p += 64, length -= 64) sha1_transform(state->h, p);
  if (length != 0) std::memcpy(state->block, p, length);
}

}  // namespace

void sha1_init(Sha1State* state) {
  std::memset(state, 0, sizeof(*state));
  state->h[0] = 0x67452301u;
  state->h[1] = 0xEFCDAB89u;
  state->h[2] = 0x98BADCFEu;
  state->h[3] = 0x10325476u;
  state->h[4] = 0xC3D2E1F0u;
}

void sha1_transform(uint32_t h[5], const uint8_t block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = static_cast<uint32_t>(block[4 * i]) << 24 | static_cast<uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
  }
  for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t t = Rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rol(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

void sha1_update(Sha1State* state, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    size_t piece = length < kSha1Chunk ? length : kSha1Chunk;
    AddPiece(state, p, piece);
    p += piece;
    length -= piece;
  }
}

void sha1_final(Sha1State* state) {
  // The length is taken from count, which the padding below does not touch, so only message bytes
  // are counted.
  uint64_t bits = state->count * 8;
  size_t fill = static_cast<size_t>(state->count % 64);
  state->block[fill++] = 0x80;
  // The 8 length bytes need positions 56 to 63. A 55-byte remainder fills to 56 with the 0x80 and
  // still fits; 56 bytes fill to 57, so this block is zeroed out and hashed and the length goes
  // into another.
  if (fill > 56) {
    std::memset(state->block + fill, 0, 64 - fill);
    sha1_transform(state->h, state->block);
    fill = 0;
  }
  std::memset(state->block + fill, 0, 56 - fill);
  for (int i = 0; i < 8; ++i) state->block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  sha1_transform(state->h, state->block);
  for (int i = 0; i < 5; ++i) {
    // The digest bytes must be taken before the word is cut down: 0x67452301 is written as 01 23
    // 45 67, and h[i] then becomes 0x67.
    for (int k = 0; k < 4; ++k) state->digest[4 * i + k] = static_cast<uint8_t>(state->h[i] >> (8 * k));
    state->h[i] >>= 24;
  }
}

void sha1_buffer(Sha1State* state, const void* data, size_t length) {
  sha1_init(state);
  sha1_update(state, data, length);
  sha1_final(state);
}

// The sum wraps modulo 2^32; empty input gives 0.
uint32_t byte_sum(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum += p[i];
  return sum;
}

// The register is returned as it stands, so data in several pieces can be summed by passing each
// result as the next crc. Zero length returns crc unchanged.
uint32_t crc32_update(size_t length, const void* data, uint32_t crc) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

}  // namespace zumsign
