// MD5 (RFC 1321): the digest of the checked-objects table and the source of
// its shared working copy's name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skant {

class Md5 {
 public:
  Md5();
  void Update(const void* data, size_t length);
  // Finishes a copy of the state, so hashing may go on afterwards.
  void Final(uint8_t digest[16]) const;

 private:
  void Transform(const uint8_t block[64]);
  uint32_t state_[4];
  uint64_t count_ = 0;
  uint8_t block_[64];
};

}  // namespace skant
