// The SHA-256 block transform on the x86 SHA extensions: about ten times the
// speed of the portable transform, which matters because the checked-objects
// cache hashes every byte of every file it looks up.
#include "engine/service/skant/sha256.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

namespace skant {
namespace {

// CPUID: leaf 1 ECX bit 19 SSE4.1 (bit 9 SSSE3), leaf 7 EBX bit 29 SHA.
bool ProcessorHasSha() {
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 19)) == 0 || (c & (1u << 9)) == 0) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & (1u << 29)) != 0;
}

}  // namespace

bool Sha256HardwareAvailable() {
  static const bool available = ProcessorHasSha();
  return available;
}

__attribute__((target("sha,sse4.1"))) void Sha256HardwareTransform(uint32_t state[8], const uint8_t block[64],
                                                                   const uint32_t round_constants[64]) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the state as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);
  const __m128i abef = state0;
  const __m128i cdgh = state1;

  __m128i w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byte_swap);
  }
  for (int group = 0; group < 16; ++group) {
    if (group >= 4) {
      // W[t] = W[t-16] + s0(W[t-15]) + W[t-7] + s1(W[t-2]), four at a time.
      __m128i next = _mm_sha256msg1_epu32(w[group % 4], w[(group + 1) % 4]);
      next = _mm_add_epi32(next, _mm_alignr_epi8(w[(group + 3) % 4], w[(group + 2) % 4], 4));
      w[group % 4] = _mm_sha256msg2_epu32(next, w[(group + 3) % 4]);
    }
    __m128i message =
        _mm_add_epi32(w[group % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_constants + 4 * group)));
    state1 = _mm_sha256rnds2_epu32(state1, state0, message);
    message = _mm_shuffle_epi32(message, 0x0E);
    state0 = _mm_sha256rnds2_epu32(state0, state1, message);
  }
  state0 = _mm_add_epi32(state0, abef);
  state1 = _mm_add_epi32(state1, cdgh);

  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

}  // namespace skant

#else

namespace skant {

bool Sha256HardwareAvailable() { return false; }
void Sha256HardwareTransform(uint32_t*, const uint8_t*, const uint32_t*) {}

}  // namespace skant

#endif
