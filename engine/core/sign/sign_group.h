#pragma once
// The constant group data of the signature scheme.

#include <cstdint>

// Constant data of the signature scheme: the 512-bit group modulus p with its
// Montgomery constant, the odd powers of the six bases B0..B5 (Montgomery
// form), the order q of the group they generate (the signing side reduces
// its responses modulo q), and the signer marker hashed into every line.

namespace zumsign {

inline constexpr int kBaseCount = 6;
inline constexpr int kOddPowers = 8;    // B^1, B^3, ..., B^15
inline constexpr int kOrderDigits = 9;  // q < 2^144
inline constexpr int kSignerMarkerSize = 20;

struct SignGroup {
  const uint16_t* modulus;                               // 32 digits
  uint16_t n_prime;                                      // -p^-1 mod 2^16
  const uint16_t* base_powers[kBaseCount * kOddPowers];  // B_j^m at [j*8 + m/2]
  const uint16_t* order;                                 // kOrderDigits digits
};

const SignGroup& sign_group();

// 20 characters and a terminating zero.
extern const char kSignerMarker[kSignerMarkerSize + 1];

}  // namespace zumsign
