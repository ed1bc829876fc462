// SHA-256 (FIPS 180-4): the checked-objects cache keys files by it, because a
// key must cover every byte and resist collisions made on purpose.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skant {

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t length);
  void Final(uint8_t digest[32]);

 private:
  void Transform(const uint8_t block[64]);
  uint32_t state_[8];
  uint64_t count_ = 0;
  uint8_t block_[64];
};

// Whether the processor's SHA instructions serve the transform, and the
// transform on them (only where available).
bool Sha256HardwareAvailable();
void Sha256HardwareTransform(uint32_t state[8], const uint8_t block[64], const uint32_t round_constants[64]);
// Tests run both transforms: false keeps to the portable one.
void Sha256UseHardware(bool allowed);

}  // namespace skant
