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

}  // namespace skant
