#pragma once
// The expansion engine's entry and its limits, open for the parser and its
// tests.

#include <cstddef>
#include <cstdint>
#include <string>

#include "template/expanded_text.h"
#include "template/lang_context.h"
#include "template/lang_parser.h"

// The expansion engine behind lang_parser::parse, with its limits open so
// that the limits themselves can be exercised. Not for general use.
namespace vorn::detail {

struct expansion_limits {
  std::size_t max_output = lang_parser::max_output;
  unsigned max_for_depth = lang_parser::max_for_depth;
  // A check rather than an expansion for a message (check_template): the
  // mistakes that the expansion passes over silently are errors too.
  bool strict = false;
  // When set, counts what the template writes of its own in every FOR body,
  // selected or not (holds_text): each character of text that is not
  // blank (is_blank_text), and each variable reference but TAB and CRLF.
  std::size_t* text_seen = nullptr;
  // When set, follows the length of the line being written (text, TAB and
  // the values of variables, up to a CRLF) through every FOR body as
  // text_seen does (long_lines).
  struct line_watch {
    std::size_t limit = 0;
    std::size_t run = 0;
    std::uint32_t first_over = 0;  // the template line where a line first went past the limit
    void add(std::size_t n, std::uint32_t line) {
      run += n;
      if (run > limit && first_over == 0) first_over = line;
    }
  };
  line_watch* lines = nullptr;
};

// lang_parser::parse with explicit limits. `depth` is the FOR nesting level
// of this call (0 for a caller).
std::size_t expand(lang_parser& parser, const lang_context& context, expanded_text& output, std::size_t position,
                   const expansion_limits& limits, unsigned depth = 0);

}  // namespace vorn::detail
