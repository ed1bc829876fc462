// The values of a template context made valid UTF-8 without C1 controls and
// without the characters that break a line or turn its direction.
#include "gateway/compose/template_values.h"

#include <string_view>

#include "gateway/core/strings.h"

namespace {
// Length of the character at i that is shown as "_", or 0: a C1 control
// (U+0080 to U+009F, NEL among them: C2 80 to C2 9F); the line and paragraph
// separators U+2028 and U+2029 (E2 80 A8, E2 80 A9), which a reader may show
// as a line end, so that a name would seem to start a line of its own; the
// bidirectional embeddings and overrides U+202A to U+202E (E2 80 AA to
// E2 80 AE) and isolates U+2066 to U+2069 (E2 81 A6 to E2 81 A9), which turn
// the text around them.
size_t ShownAsUnderscore(std::string_view value, size_t i) {
  const auto byte = [&](size_t k) { return k < value.size() ? static_cast<unsigned char>(value[k]) : 0u; };
  if (byte(i) == 0xc2 && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9f) return 2;
  if (byte(i) != 0xe2) return 0;
  if (byte(i + 1) == 0x80 && byte(i + 2) >= 0xa8 && byte(i + 2) <= 0xae) return 3;
  if (byte(i + 1) == 0x81 && byte(i + 2) >= 0xa6 && byte(i + 2) <= 0xa9) return 3;
  return 0;
}

void ReplaceShownAsUnderscore(std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    const size_t length = ShownAsUnderscore(value, i);
    if (length == 0) {
      out += value[i++];
    } else {
      out += '_';
      i += length;
    }
  }
  value = std::move(out);
}
}  // namespace

void MakeValuesUtf8(vorn::lang_context& node) {
  for (auto& [name, value] : node.variables) {
    value = ValidUtf8(value);
    ReplaceShownAsUnderscore(value);
  }
  for (vorn::lang_context& child : node.children) MakeValuesUtf8(child);
}
