// The conversion of a text from its charset to UTF-8: the first byte picks
// the charset, the rest is the text. What comes out is UTF-8 whatever the
// text holds, and the same however the text is written in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "gateway/mime/charset_utf8.h"

namespace {

std::string Convert(const TextCharset& charset, const std::string& text, size_t piece) {
  std::ostringstream out;
  Utf8ConvertingBuffer buffer(charset, out);
  std::ostream stream(&buffer);
  for (size_t at = 0; at < text.size(); at += piece) stream << text.substr(at, piece);
  buffer.Finish();
  return out.str();
}

// Whether the bytes are UTF-8 of characters, no surrogate among them.
bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    uint32_t cp = n == 1 ? lead : lead & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      cp = cp << 6 | (next & 0x3f);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kNames[] = {"utf-16",   "utf-16le", "utf-16be", "utf-32", "utf-32le",
                                       "utf-32be", "utf-7",    "ibm037",   "cp1140", "ibm1026"};
  const TextCharset charset = *ConvertedCharset(kNames[data[0] % (sizeof kNames / sizeof kNames[0])]);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = Convert(charset, text, text.size() + 1);
  if (!IsUtf8(whole)) std::abort();
  if (Convert(charset, text, 1 + data[0] / 16) != whole) std::abort();
  return 0;
}
