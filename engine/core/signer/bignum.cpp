// The signing side's multi-digit arithmetic: random numbers, modular
// products and powers, and prime tests.
#include "engine/core/signer/bignum.h"

#include <sys/random.h>

#include <stdexcept>

#include "engine/core/sign/montgomery.h"

namespace zumsign::big {
namespace {

// Does plain arithmetic on vectors of 16-bit digits, and arithmetic modulo an odd number through
// MontContext. Add, Sub and ShiftRight keep the digit count of their first operand, so callers
// widen a number before a carry could be lost. MontContext works out its constants once from the
// modulus; values enter by ToMont, go through Mul, Pow or Square, and leave by FromMont.
// IsProbablePrime uses both halves and draws its test bases from Random.
void FillRandom(void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n <= 0) throw std::runtime_error("no random numbers");
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// 2a mod n for a < n.
Num DoubleMod(const Num& a, const Num& n) {
  Num r(a.size());
  uint32_t carry = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    uint32_t v = (static_cast<uint32_t>(a[i]) << 1) | carry;
    r[i] = static_cast<uint16_t>(v);
    carry = v >> 16;
  }
  // As a < n, 2a is below 2n and one subtraction is enough. A carry means 2a outgrew the digits;
  // Sub drops the matching borrow. With one digit, n = 0xFFF1 and a = 0xFFF0, r is 0xFFE0 with
  // carry 1, and r - n wraps to the right 0xFFEF.
  if (carry != 0 || Compare(r, n) >= 0) r = Sub(r, n);
  return r;
}

constexpr uint32_t kSmallPrimes[] = {3,  5,  7,  11, 13, 17, 19, 23,  29,  31,  37,  41,  43,  47,  53,  59,  61,
                                     67, 71, 73, 79, 83, 89, 97, 101, 103, 107, 109, 113, 127, 131, 137, 139, 149};

}  // namespace

Num Zero(int digits) { return Num(static_cast<size_t>(digits), 0); }

Num FromBytes(const uint8_t* bytes, size_t count, int digits) {
  Num n = Zero(digits);
  digits_from_bytes(bytes, count, n.data(), digits);
  return n;
}

std::vector<uint8_t> ToBytes(const Num& n, size_t count) {
  std::vector<uint8_t> out(count, 0);
  for (size_t i = 0; i < count; ++i) {
    size_t d = i / 2;
    if (d < n.size()) out[i] = static_cast<uint8_t>(n[d] >> (8 * (i % 2)));
  }
  return out;
}

Num Random(int bits, bool top_bit) {
  Num n = Zero((bits + 15) / 16);
  FillRandom(n.data(), n.size() * sizeof(uint16_t));
  int spare = static_cast<int>(n.size()) * 16 - bits;
  // For 367 bits there are 23 digits with one spare bit, so the last digit is masked with 0x7FFF;
  // the top bit is then bit 14 of digit 22.
  if (spare > 0) n.back() = static_cast<uint16_t>(n.back() & (0xFFFF >> spare));
  if (top_bit) n[(bits - 1) / 16] = static_cast<uint16_t>(n[(bits - 1) / 16] | 1u << ((bits - 1) % 16));
  return n;
}

int Compare(const Num& a, const Num& b) {
  size_t size = a.size() > b.size() ? a.size() : b.size();
  for (size_t i = size; i-- > 0;) {
    uint16_t x = i < a.size() ? a[i] : 0;
    uint16_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool IsZero(const Num& a) {
  for (uint16_t d : a) {
    if (d != 0) return false;
  }
  return true;
}

bool Bit(const Num& a, int bit) {
  size_t d = static_cast<size_t>(bit / 16);
  return d < a.size() && ((a[d] >> (bit % 16)) & 1);
}

int BitLength(const Num& a) {
  for (int bit = static_cast<int>(a.size()) * 16 - 1; bit >= 0; --bit) {
    if (Bit(a, bit)) return bit + 1;
  }
  return 0;
}

Num Add(const Num& a, const Num& b) {
  Num r(a.size());
  uint32_t carry = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    uint32_t v = a[i] + (i < b.size() ? b[i] : 0u) + carry;
    r[i] = static_cast<uint16_t>(v);
    carry = v >> 16;
  }
  return r;
}

Num Sub(const Num& a, const Num& b) {
  Num r(a.size());
  int32_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int32_t v = static_cast<int32_t>(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
    // A negative v wraps to v + 65536 when stored, and the borrow takes that 65536 back from the
    // next digit.
    borrow = v < 0 ? 1 : 0;
    r[i] = static_cast<uint16_t>(v);
  }
  return r;
}

Num Mul(const Num& a, const Num& b, int digits) {
  std::vector<uint32_t> t(a.size() + b.size() + 1, 0);
  for (size_t i = 0; i < a.size(); ++i) {
    uint32_t carry = 0;
    for (size_t j = 0; j < b.size(); ++j) {
      // Cannot overflow: 0xFFFF + 0xFFFF * 0xFFFF + 0xFFFF is exactly 0xFFFFFFFF.
      uint32_t v = t[i + j] + static_cast<uint32_t>(a[i]) * b[j] + carry;
      t[i + j] = v & 0xFFFF;
      carry = v >> 16;
    }
    t[i + b.size()] += carry;
  }
  Num r = Zero(digits);
  for (size_t i = 0; i < r.size() && i < t.size(); ++i) r[i] = static_cast<uint16_t>(t[i]);
  return r;
}

Num ShiftRight(const Num& a, int bits) {
  Num r = Zero(static_cast<int>(a.size()));
  for (int bit = 0; bit + bits < static_cast<int>(a.size()) * 16; ++bit) {
    if (Bit(a, bit + bits)) r[static_cast<size_t>(bit / 16)] |= static_cast<uint16_t>(1u << (bit % 16));
  }
  return r;
}

uint32_t ModSmall(const Num& a, uint32_t m) {
  uint32_t r = 0;
  // Takes the digits from the top down. The remainder stays below m, so the shift fits 32 bits as
  // long as m is at most 65536.
  for (size_t i = a.size(); i-- > 0;) r = ((r << 16) | a[i]) % m;
  return r;
}

MontContext::MontContext(const Num& modulus) : modulus_(modulus), digits_(static_cast<int>(modulus.size())) {
  // Newton iteration for the inverse of p modulo 2^16.
  uint16_t inv = 1;
  // Each step doubles the number of correct low bits, starting from one, which holds because the
  // modulus is odd. For a low digit of 3 the inverse ends as 0xAAAB, since 3 * 0xAAAB = 0x20001,
  // and n_prime_ becomes 0x5555.
  for (int i = 0; i < 5; ++i) inv = static_cast<uint16_t>(inv * (2u - static_cast<uint32_t>(modulus_[0]) * inv));
  n_prime_ = static_cast<uint16_t>(0x10000u - inv);
  Num x = Zero(digits_);
  x[0] = 1;
  // Doubling 1 once per bit of the modulus digits gives R mod n without a division; the second run
  // of doublings gives R * R mod n.
  for (int i = 0; i < 16 * digits_; ++i) x = DoubleMod(x, modulus_);
  one_ = x;
  for (int i = 0; i < 16 * digits_; ++i) x = DoubleMod(x, modulus_);
  r2_ = x;
}

Num MontContext::Mul(const Num& a, const Num& b) const {
  Num r = Zero(digits_);
  mont_mul(a.data(), b.data(), r.data(), modulus_.data(), n_prime_, digits_);
  return r;
}

// The product carries a factor 1/R, so a * R^2 / R leaves a * R.
Num MontContext::ToMont(const Num& a) const { return Mul(a, r2_); }

Num MontContext::FromMont(const Num& a) const {
  Num r = Zero(digits_);
  mont_reduce(a.data(), r.data(), modulus_.data(), n_prime_, digits_);
  return r;
}

// Goes through the exponent from its top bit, squaring at each bit and multiplying at each set
// one. Exponent 5 (binary 101) gives base, base^2, base^4, base^5; exponent 0 gives One().
Num MontContext::Pow(const Num& base, const Num& exponent) const {
  Num acc = one_;
  for (int bit = BitLength(exponent) - 1; bit >= 0; --bit) {
    acc = Mul(acc, acc);
    if (Bit(exponent, bit)) acc = Mul(acc, base);
  }
  return acc;
}

Num MontContext::Square(const Num& a, int times) const {
  Num r = a;
  for (int i = 0; i < times; ++i) r = Mul(r, r);
  return r;
}

bool IsProbablePrime(const Num& n, int rounds) {
  if ((n[0] & 1) == 0) return false;
  for (uint32_t p : kSmallPrimes) {
    if (ModSmall(n, p) == 0) return false;
  }
  int digits = static_cast<int>(n.size());
  Num one = Zero(digits);
  one[0] = 1;
  Num n_minus_1 = Sub(n, one);
  int s = 0;
  while (!Bit(n_minus_1, s)) ++s;
  // Now n - 1 = d * 2^s with d odd, the split the Miller-Rabin test needs.
  Num d = ShiftRight(n_minus_1, s);
  MontContext mont(n);
  Num minus_one = mont.ToMont(n_minus_1);
  for (int round = 0; round < rounds; ++round) {
    // One bit fewer than n keeps the base below n.
    Num a = Random(BitLength(n) - 1, false);
    if (Compare(a, Add(one, one)) < 0) continue;
    a.resize(static_cast<size_t>(digits), 0);
    Num x = mont.Pow(mont.ToMont(a), d);
    if (Compare(x, mont.One()) == 0 || Compare(x, minus_one) == 0) continue;
    bool witness = true;
    // For a prime n, x must reach -1 within s - 1 squarings if it did not start at 1 or -1;
    // otherwise the base proves n composite.
    for (int i = 1; i < s && witness; ++i) {
      x = mont.Mul(x, x);
      if (Compare(x, minus_one) == 0) witness = false;
    }
    if (witness) return false;
  }
  return true;
}

}  // namespace zumsign::big
