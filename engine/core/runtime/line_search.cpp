// The line search of "__Find_Line".
#include "engine/core/runtime/line_search.h"

#include <algorithm>
#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }

bool BeginsWith(std::span<const uint8_t> at, const LinePrefix& prefix) {
  const size_t n = std::min(at.size(), prefix.text.size());
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = prefix.any_case ? Lower(at[i]) : at[i];
    if (c != uint8_t(prefix.text[i])) return false;
  }
  return true;
}

// The first bytes of the prefixes, each with whether a letter is taken in
// either case (then given in lower case).
struct FirstByte {
  uint8_t byte;
  bool folded;
};

// Bits of 16 bytes at `at` (bit k: at[k]): those that are a CR or an LF,
// and those that may begin a prefix.
struct Bits16 {
  uint32_t line_ends;
  uint32_t firsts;
};

#if defined(__SSE2__)
Bits16 Look16(const uint8_t* at, std::span<const FirstByte> firsts) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // With 0x20 set, an upper-case letter is its lower-case one.
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
  __m128i first = _mm_setzero_si128();
  for (const FirstByte& f : firsts)
    first = _mm_or_si128(first, _mm_cmpeq_epi8(f.folded ? folded : v, _mm_set1_epi8(char(f.byte))));
  const __m128i ends = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
  return {uint32_t(_mm_movemask_epi8(ends)), uint32_t(_mm_movemask_epi8(first))};
}
#else
Bits16 Look16(const uint8_t* at, std::span<const FirstByte> firsts) {
  Bits16 bits{0, 0};
  for (uint32_t k = 0; k < 16; ++k) {
    bits.line_ends |= uint32_t(at[k] == '\n' || at[k] == '\r') << k;
    for (const FirstByte& f : firsts) bits.firsts |= uint32_t((f.folded ? at[k] | 0x20 : at[k]) == f.byte) << k;
  }
  return bits;
}
#endif

}  // namespace

size_t FindLine(std::span<const uint8_t> data, bool at_line_start, std::span<const LinePrefix> prefixes) {
  prefixes = prefixes.first(std::min(prefixes.size(), kMaxPrefixes));
  // Distinct first bytes: at most one a prefix.
  std::array<FirstByte, kMaxPrefixes> kept{};
  size_t kept_count = 0;
  for (const LinePrefix& prefix : prefixes) {
    if (prefix.text.empty()) {  // begins every line: the first line start
      if (at_line_start || data.empty()) return 0;
      const auto end = std::find_if(data.begin(), data.end(), [](uint8_t c) { return c == '\n' || c == '\r'; });
      return std::min(size_t(end - data.begin()) + 1, data.size());
    }
    const auto c = uint8_t(prefix.text[0]);
    const FirstByte f{c, prefix.any_case && c >= 'a' && c <= 'z'};
    if (std::none_of(kept.begin(), kept.begin() + kept_count,
                     [&](const FirstByte& g) { return g.byte == f.byte && g.folded == f.folded; }))
      kept[kept_count++] = f;
  }
  const std::span<const FirstByte> firsts(kept.data(), kept_count);
  const auto matches = [&](size_t at) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const LinePrefix& prefix) { return BeginsWith(data.subspan(at), prefix); });
  };
  const size_t n = data.size();
  // Sixteen bytes a step: a line start that may begin a prefix is a byte
  // that may, with a line end before it (the byte before the step's first:
  // the last step's last bit); only those are compared.
  uint32_t line_start_in = at_line_start ? 1 : 0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const Bits16 bits = Look16(data.data() + i, firsts);
    for (uint32_t candidates = ((bits.line_ends << 1) | line_start_in) & bits.firsts; candidates != 0;
         candidates &= candidates - 1) {
      const size_t at = i + size_t(std::countr_zero(candidates));
      if (matches(at)) return at;
    }
    line_start_in = (bits.line_ends >> 15) & 1;
  }
  for (; i < n; ++i) {
    if ((line_start_in != 0 || (i > 0 && (data[i - 1] == '\n' || data[i - 1] == '\r'))) && matches(i)) return i;
    line_start_in = 0;
  }
  return n;
}
