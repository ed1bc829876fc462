#pragma once
// Montgomery arithmetic on 512-bit numbers for the signature check.

#include <cstddef>
#include <cstdint>

// Montgomery arithmetic on numbers of up to 32 digits of 16 bits, least
// significant digit first, as the signature check uses them (R = 2^(16*digits)).

namespace zumsign {

inline constexpr int kMontDigits = 32;  // 512-bit numbers
inline constexpr int kMontBytes = 64;

// out = a*b*R^-1 mod p, fully reduced. out may alias a or b.
void mont_mul(const uint16_t* a, const uint16_t* b, uint16_t* out, const uint16_t* modulus, uint16_t n_prime,
              int digits);
// out = value*R^-1 mod p.
void mont_reduce(const uint16_t* value, uint16_t* out, const uint16_t* modulus, uint16_t n_prime, int digits);

// One exponent of a simultaneous exponentiation: a 24-bit exponent, its odd
// powers base^1, base^3, ... (Montgomery form) and the window width in bits.
struct MexpTerm {
  uint32_t exponent;
  const uint16_t* const* odd_powers;  // odd_powers[i] = base^(2i+1)
  int window;
};

// Finds the next window of an exponent at or below bit `top`: returns the
// bit position where the window's value is to be multiplied in (its lowest
// set bit) and stores the odd window value, or -1 when no bit is left.
int mexp_next_window(uint32_t exponent, int top, int window, uint32_t* value);

// out = prod(base_i^exponent_i) mod p, in normal (not Montgomery) form.
void mexp_multi(const MexpTerm* terms, int count, uint16_t* out, const uint16_t* modulus, uint16_t n_prime);

// The commitment of a signature line: v = B0^s0..B5^s5 * Y0^r0..Y2^r2 mod p
// as 64 bytes, least significant byte first. s is 18 bytes, r 9 bytes, the
// Y values 64 bytes each in Montgomery form.
void sign_commitment(const uint8_t* s, const uint8_t* r, const uint8_t* y0, const uint8_t* y1, const uint8_t* y2,
                     uint8_t out[64]);

// Conversions between little-endian bytes and 16-bit digits.
void digits_from_bytes(const uint8_t* bytes, size_t count, uint16_t* digits, int digit_count);
void digits_to_bytes(const uint16_t* digits, int digit_count, uint8_t* bytes);

}  // namespace zumsign
