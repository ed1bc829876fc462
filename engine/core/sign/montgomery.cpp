// Montgomery products and reductions, simultaneous exponentiation, and the
// commitment of a signature line.
#include "engine/core/sign/montgomery.h"

#include <cstring>

#include "engine/core/sign/sign_group.h"

namespace zumsign {
namespace {

// a >= b over `digits` digits plus a carry digit of a.
bool GreaterEqual(const uint16_t* a, uint32_t a_top, const uint16_t* b, int digits) {
  // A nonzero carry digit puts a at or above 2^(16*digits), which is larger than b whatever the
  // lower digits say.
  if (a_top != 0) return true;
  for (int i = digits - 1; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  // Equality counts as greater or equal, so a result of exactly p is taken down to 0 and stays
  // below p.
  return true;
}

// Subtracts b from a in place and returns the new carry digit. A digit that goes negative is
// stored modulo 2^16 and borrows from the next: 0 - 1 stores 0xFFFF with borrow 1. The caller must
// know that a, with its carry digit, is at least b; otherwise the returned digit wraps.
uint32_t Subtract(uint16_t* a, uint32_t a_top, const uint16_t* b, int digits) {
  int32_t borrow = 0;
  for (int i = 0; i < digits; ++i) {
    int32_t d = static_cast<int32_t>(a[i]) - b[i] - borrow;
    borrow = d < 0 ? 1 : 0;
    a[i] = static_cast<uint16_t>(d);
  }
  return a_top - static_cast<uint32_t>(borrow);
}

}  // namespace

// Each round adds a*b[i], then a multiple of the modulus that clears the lowest digit, and drops
// that digit. The result is gathered in t and r and copied out last, which is why out may alias an
// input. The scratch arrays limit digits to kMontDigits.
void mont_mul(const uint16_t* a, const uint16_t* b, uint16_t* out, const uint16_t* modulus, uint16_t n_prime,
              int digits) {
  // Operand-scanning Montgomery product with one spare digit for the carry.
  uint32_t t[kMontDigits + 2] = {};
  for (int i = 0; i < digits; ++i) {
    uint32_t carry = 0;
    for (int j = 0; j < digits; ++j) {
      // This cannot overflow 32 bits: at worst it is 0xFFFF + 0xFFFF * 0xFFFF + 0xFFFF, which is
      // exactly 0xFFFFFFFF.
      uint32_t v = t[j] + static_cast<uint32_t>(a[j]) * b[i] + carry;
      t[j] = v & 0xFFFF;
      carry = v >> 16;
    }
    uint32_t v = t[digits] + carry;
    t[digits] = v & 0xFFFF;
    t[digits + 1] = v >> 16;

    // As n_prime is -p^-1 mod 2^16, this m makes the low digit of t + m*p zero. With modulus[0] =
    // 3 and n_prime = 0x5555, t[0] = 2 gives m = 0xAAAA, and 2 + 0xAAAA * 3 = 0x20000: low digit
    // 0, carry 2.
    uint16_t m = static_cast<uint16_t>(t[0] * n_prime);
    v = t[0] + static_cast<uint32_t>(m) * modulus[0];
    carry = v >> 16;
    for (int j = 1; j < digits; ++j) {
      v = t[j] + static_cast<uint32_t>(m) * modulus[j] + carry;
      // Storing one place lower divides by 2^16; after all rounds this gives the factor R^-1.
      t[j - 1] = v & 0xFFFF;
      carry = v >> 16;
    }
    v = t[digits] + carry;
    t[digits - 1] = v & 0xFFFF;
    t[digits] = t[digits + 1] + (v >> 16);
  }
  uint16_t r[kMontDigits];
  for (int i = 0; i < digits; ++i) r[i] = static_cast<uint16_t>(t[i]);
  uint32_t top = t[digits];
  // Operands not below p (a malformed key part) can leave more than one p to
  // take away; keep going until the result is reduced.
  while (GreaterEqual(r, top, modulus, digits)) top = Subtract(r, top, modulus, digits);
  std::memcpy(out, r, sizeof(uint16_t) * static_cast<size_t>(digits));
}

// Multiplying by a plain 1 leaves just the factor R^-1, which takes a value out of Montgomery
// form.
void mont_reduce(const uint16_t* value, uint16_t* out, const uint16_t* modulus, uint16_t n_prime, int digits) {
  uint16_t one[kMontDigits] = {1};
  mont_mul(value, one, out, modulus, n_prime, digits);
}

// Skips zero bits, takes up to `window` bits, then raises the low end to a set bit. For exponent
// 80 (binary 1010000), top 6 and window 4, low starts at 3, moves to 4, and the value is 5. The
// search for low must end, since bit top is set. With no bit left, *value is untouched.
int mexp_next_window(uint32_t exponent, int top, int window, uint32_t* value) {
  while (top >= 0 && !((exponent >> top) & 1)) --top;
  if (top < 0) return -1;
  int low = top - window + 1;
  if (low < 0) low = 0;
  while (!((exponent >> low) & 1)) ++low;  // the window's value must be odd
  *value = (exponent >> low) & ((1u << (top - low + 1)) - 1);
  return low;
}

void mexp_multi(const MexpTerm* terms, int count, uint16_t* out, const uint16_t* modulus, uint16_t n_prime) {
  constexpr int kMaxTerms = 16;
  constexpr int kBits = 32;
  struct Window {
    int at;
    uint32_t value;
    int top;
  };
  Window next[kMaxTerms];
  // Stays -1 when all exponents are zero, so the main loop does not run and the result is 1.
  int highest = -1;
  for (int i = 0; i < count && i < kMaxTerms; ++i) {
    int top = kBits - 1;
    while (top >= 0 && !((terms[i].exponent >> top) & 1)) --top;
    next[i].top = top;
    next[i].at = mexp_next_window(terms[i].exponent, top, terms[i].window, &next[i].value);
    if (top > highest) highest = top;
  }
  uint16_t acc[kMontDigits];
  // Until a first factor is copied in, acc holds nothing; this saves squaring a one and needing R
  // mod p as a start value.
  bool have = false;
  for (int bit = highest; bit >= 0; --bit) {
    // One squaring per bit serves all terms together. A factor multiplied in at bit n is squared n
    // more times, which raises it to its window value times 2^n.
    if (have) mont_mul(acc, acc, acc, modulus, n_prime, kMontDigits);
    for (int i = 0; i < count && i < kMaxTerms; ++i) {
      if (next[i].at != bit) continue;
      // Window values are odd, so 11 selects entry 5, base^11. A table therefore needs
      // 2^(window-1) entries: 8 for width 4, 2 for width 2.
      const uint16_t* factor = terms[i].odd_powers[next[i].value >> 1];
      if (have) {
        mont_mul(acc, factor, acc, modulus, n_prime, kMontDigits);
      } else {
        std::memcpy(acc, factor, sizeof(acc));
        have = true;
      }
      // The search resumes below this bit, so the new position is still ahead of the loop, or -1,
      // which matches no bit.
      next[i].at = mexp_next_window(terms[i].exponent, bit - 1, terms[i].window, &next[i].value);
    }
  }
  if (!have) {
    std::memset(out, 0, sizeof(uint16_t) * kMontDigits);
    out[0] = 1;
    return;
  }
  mont_reduce(acc, out, modulus, n_prime, kMontDigits);
}

void sign_commitment(const uint8_t* s, const uint8_t* r, const uint8_t* y0, const uint8_t* y1, const uint8_t* y2,
                     uint8_t out[64]) {
  const SignGroup& group = sign_group();
  const uint8_t* ys[3] = {y0, y1, y2};
  uint16_t y_powers[3][2][kMontDigits];
  const uint16_t* y_tables[3][2];
  for (int j = 0; j < 3; ++j) {
    uint16_t square[kMontDigits];
    digits_from_bytes(ys[j], kMontBytes, y_powers[j][0], kMontDigits);
    // Both inputs carry a factor R and the product drops one, so the square and the cube below
    // stay in Montgomery form.
    mont_mul(y_powers[j][0], y_powers[j][0], square, group.modulus, group.n_prime, kMontDigits);
    mont_mul(y_powers[j][0], square, y_powers[j][1], group.modulus, group.n_prime, kMontDigits);
    y_tables[j][0] = y_powers[j][0];
    y_tables[j][1] = y_powers[j][1];
  }
  const uint16_t* b_tables[6][8];
  MexpTerm terms[9];
  for (int i = 0; i < 6; ++i) {
    for (int m = 0; m < 8; ++m) b_tables[i][m] = group.base_powers[i * 8 + m];
    terms[i] = {static_cast<uint32_t>(s[3 * i] | s[3 * i + 1] << 8 | s[3 * i + 2] << 16), b_tables[i], 4};
  }
  for (int j = 0; j < 3; ++j) {
    terms[6 + j] = {static_cast<uint32_t>(r[3 * j] | r[3 * j + 1] << 8 | r[3 * j + 2] << 16), y_tables[j], 2};
  }
  uint16_t v[kMontDigits];
  mexp_multi(terms, 9, v, group.modulus, group.n_prime);
  digits_to_bytes(v, kMontDigits, out);
}

void digits_from_bytes(const uint8_t* bytes, size_t count, uint16_t* digits, int digit_count) {
  for (int i = 0; i < digit_count; ++i) {
    size_t lo = 2 * static_cast<size_t>(i);
    uint16_t d = 0;
    if (lo < count) d = bytes[lo];
    if (lo + 1 < count) d = static_cast<uint16_t>(d | bytes[lo + 1] << 8);
    digits[i] = d;
  }
}

void digits_to_bytes(const uint16_t* digits, int digit_count, uint8_t* bytes) {
  for (int i = 0; i < digit_count; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(digits[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(digits[i] >> 8);
  }
}

}  // namespace zumsign
