#pragma once
// What writes nothing: the one rule by which a template is refused for
// holding no text of its own and a notice made from one falls back to the
// built-in text. Blanks, tabs, line ends, vertical tabs and form feeds show
// nothing to a reader.
#include <algorithm>
#include <string_view>

namespace vorn {

constexpr bool is_blank_text(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

constexpr bool writes_nothing(std::string_view text) { return std::all_of(text.begin(), text.end(), is_blank_text); }

}  // namespace vorn
