// The SHA-256 digest.
#include "engine/service/skant/sha256.h"

#include <atomic>
#include <cstring>

#include "engine/service/skant/block_feed.h"

namespace skant {
namespace {

// Computes a SHA-256 digest piece by piece. Update passes its bytes through FeedBlocks, which
// calls Transform on 64-byte blocks, and Final pads the message and writes out the digest.
// Transform mixes each block into state_, on the processor's SHA instructions or in portable code,
// with the same round constants. Nothing resets the object after Final, so each message needs a
// new one.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: a shift by 32 would be undefined.
uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::atomic<bool> g_hardware_allowed{true};

}  // namespace

void Sha256UseHardware(bool allowed) { g_hardware_allowed = allowed; }

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      block_{} {}

void Sha256::Transform(const uint8_t block[64]) {
  // Tested for every block, so the choice may change mid-message: both transforms take and leave
  // state_ in the same form.
  if (g_hardware_allowed.load(std::memory_order_relaxed) && Sha256HardwareAvailable()) {
    return Sha256HardwareTransform(state_, block, kRound);
  }
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Words are big-endian on any host: bytes 61 62 63 80 give 0x61626380.
    w[i] = uint32_t{block[i * 4]} << 24 | uint32_t{block[i * 4 + 1]} << 16 | uint32_t{block[i * 4 + 2]} << 8 |
           uint32_t{block[i * 4 + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t v[8];
  std::copy(state_, state_ + 8, v);
  for (int i = 0; i < 64; ++i) {
    const uint32_t s1 = Rotr(v[4], 6) ^ Rotr(v[4], 11) ^ Rotr(v[4], 25);
    const uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const uint32_t t1 = v[7] + s1 + ch + kRound[i] + w[i];
    const uint32_t s0 = Rotr(v[0], 2) ^ Rotr(v[0], 13) ^ Rotr(v[0], 22);
    const uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    const uint32_t t2 = s0 + maj;
    // Moved from the top down, so that each value is copied before it is overwritten.
    v[7] = v[6];
    v[6] = v[5];
    v[5] = v[4];
    v[4] = v[3] + t1;
    v[3] = v[2];
    v[2] = v[1];
    v[1] = v[0];
    v[0] = t1 + t2;
  }
  for (int i = 0; i < 8; ++i) state_[i] += v[i];
}

void Sha256::Update(const void* data, size_t length) {
  FeedBlocks(block_, &count_, data, length, [this](const uint8_t* block) { Transform(block); });
}

void Sha256::Final(uint8_t digest[32]) {
  // Taken before padding, because Update also counts the padding bytes.
  const uint64_t bits = count_ * 8;
  const uint8_t pad = 0x80;
  Update(&pad, 1);
  // Leaves 8 bytes of a block for the length: a 3-byte message gets 52 zeros, a 56-byte one 63,
  // running into a second block.
  const uint8_t zero = 0;
  while (count_ % 64 != 56) Update(&zero, 1);
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  // Completes the last block, so state_ is final before it is read below.
  Update(length, 8);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
  }
}

}  // namespace skant
