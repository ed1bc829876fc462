// The fixed texts of the template error codes.
#include "template/lang_error.h"

#include <cstdio>
#include <iterator>

namespace vorn {
namespace {

// Indexed by error code; code 0 and codes past the end have no text.
constexpr const char* kMessages[] = {
    "",
    "Unexpected escape-char in the declaration, line ",
    "Unexpected char in the declaration, line ",
    "Unexpected '<' in the declaration, line ",
    "Unexpected '>' in the declaration, line ",
    "Unexpected '/' in the declaration, line ",
    "Unexpected '%' in the declaration, line ",
    "Unexpected space-char in the declaration, line ",
    "Unexpected '=' in the declaration, line ",
    "Unexpected '\"' in the declaration, line ",
    "Unexpected end of line in the declaration, line ",
    "Macro name too long, line ",
    "Iterator name too long, line ",
    "Iterator value too long, line ",
    "Variable name too long, line ",
    "Variable value too long, line ",
    "Parsing result too long, line ",
    "Number of \"<FOR\" tags is not the same as number of \"</FOR>\" tags.",
    "\"<FOR\" tag without its \"</FOR>\", line ",
    "\"<FOR\" tag without \"==\" or \"!=\" between its name and its mask, line ",
    "Unknown tag: the tags are <FOR ...>, </FOR> and <DEF .../> (\\< writes a '<' in text), line ",
};

// Checks both ends of the range, so a negative code or one past the table gives the empty text
// instead of an out-of-range read.
const char* text_of(int code) {
  // Taken from the table itself: 21 entries now, so codes 1 to 20 have a text. The position of an
  // entry is its code, so new texts go at the end.
  constexpr int count = static_cast<int>(std::size(kMessages));
  return code > 0 && code < count ? kMessages[code] : "";
}

}  // namespace

zum_lang_err::zum_lang_err(int code, unsigned long line)
    : code_(static_cast<std::int8_t>(code)), line_(static_cast<std::uint32_t>(line)) {
  // Looked up from the stored code, so that message() and code() agree.
  const char* text = text_of(code_);
  if (line_ != 0)
    std::snprintf(message_.data(), message_.size(), "%s%lu", text, static_cast<unsigned long>(line_));
  else
    std::snprintf(message_.data(), message_.size(), "%s", text);
}

}  // namespace vorn
