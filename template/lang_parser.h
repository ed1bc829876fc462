#pragma once
// One template text and the constructs of the template language.

#include <cstddef>
#include <cstdint>
#include <string>

#include "template/expanded_text.h"
#include "template/lang_context.h"

namespace vorn {

// One template text, ready to be expanded any number of times.
//
// The template language is plain text with five constructs:
//   %NAME%                      the value of a variable (empty when nobody
//                               defines it); TAB and CRLF always exist
//   <FOR NAME=="MASK"> ... </FOR>
//                               the body once per selected context node
//                               ("!=" selects the nodes that do not match)
//   <DEF NAME="VALUE"/>         defines a variable for the rest of the
//                               expansion
//   # ...                       a comment up to the end of the line
//   \c                          the character c taken literally; a backslash
//                               at the end of a line joins it with the next
// Each line feed of plain text becomes `newline` in the output.
class lang_parser {
 public:
  // `newline` replaces each line break of the text; null keeps "\r\n". The
  // gateway passes "" and writes %CRLF% where it wants a line break.
  explicit lang_parser(const std::string& text_, const char* newline_ = nullptr);
  // The same; a null `text_` gives an empty template.
  explicit lang_parser(const char* text_, const char* newline_ = nullptr);

  // Expands the text from `position` against `context` and appends the
  // result to `output` (earlier contents stay): the text, and beside it the
  // files of the variables that stand for files (lang_context::set_file). Callers pass 0, which starts
  // the line count at 1; the expansion of a FOR body passes the index after
  // the tag's ">". Returns the index of the ">" of the "</FOR>" that ended a
  // body, or an index at or past the end of the text; callers at 0 ignore it.
  //
  // `context` is never changed: the expansion works on its own copy.
  // Throws zum_lang_err on a template error (the output then holds a partial
  // result to discard), and lang_nesting_error when FOR tags nest deeper than
  // max_for_depth.
  unsigned parse(const lang_context& context, expanded_text& output, unsigned position);
  // The same for a caller that wants the text alone: the files the context
  // put in are left out.
  unsigned parse(const lang_context& context, std::string& output, unsigned position);

  // Characters one expansion may append itself before it fails with code 16.
  static constexpr std::size_t max_output = 1073741819;
  // Nesting depth of FOR tags an expansion accepts.
  static constexpr unsigned max_for_depth = 64;

  std::string text;
  std::uint32_t line = 1;  // line of the text being read; error line numbers
  std::string newline = "\r\n";
};

}  // namespace vorn
