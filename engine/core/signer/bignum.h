#pragma once
// The signing side's multi-digit arithmetic.

#include <cstddef>
#include <cstdint>
#include <vector>

// Just enough multi-digit arithmetic (16-bit digits, least significant
// first) to make group parameters, keys and signatures.

namespace zumsign::big {

using Num = std::vector<uint16_t>;

Num Zero(int digits);
Num FromBytes(const uint8_t* bytes, size_t count, int digits);
std::vector<uint8_t> ToBytes(const Num& n, size_t count);
Num Random(int bits, bool top_bit);  // `bits` random bits, optionally the top one set
int Compare(const Num& a, const Num& b);
bool IsZero(const Num& a);
bool Bit(const Num& a, int bit);
int BitLength(const Num& a);
// a + b and a - b (a >= b) with the digit count of a; the carry is dropped.
Num Add(const Num& a, const Num& b);
Num Sub(const Num& a, const Num& b);
Num Mul(const Num& a, const Num& b, int digits);
Num ShiftRight(const Num& a, int bits);
uint32_t ModSmall(const Num& a, uint32_t m);

// Arithmetic modulo an odd number in Montgomery form.
class MontContext {
 public:
  explicit MontContext(const Num& modulus);
  int digits() const { return digits_; }
  const Num& modulus() const { return modulus_; }
  uint16_t n_prime() const { return n_prime_; }
  Num Mul(const Num& a, const Num& b) const;
  Num ToMont(const Num& a) const;
  Num FromMont(const Num& a) const;
  Num One() const { return one_; }  // R mod n
  // base (Montgomery form) ^ exponent, result in Montgomery form.
  Num Pow(const Num& base, const Num& exponent) const;
  Num Square(const Num& a, int times) const;

 private:
  Num modulus_;
  int digits_;
  uint16_t n_prime_;
  Num one_;
  Num r2_;
};

bool IsProbablePrime(const Num& n, int rounds);

}  // namespace zumsign::big
