// The strict expansion that checks a template, and the error text it gives.
#include "template/check.h"

#include "template/expansion.h"
#include "template/lang_error.h"

namespace vorn {

// Succeeds by returning: the expanded output is thrown away, and only an exception from expand
// reports a mistake.
void check_template(const std::string& text) {
  // This root has no children, so a FOR tag selects this node or nothing; either way start_loop
  // reads the body exactly once.
  const lang_context context("ZUM_LANGUAGE", "5.0");
  lang_parser parser(text, "");
  expanded_text output;
  detail::expansion_limits limits;
  limits.strict = true;
  detail::expand(parser, context, output, 0, limits);
}

std::string template_error(const std::string& text) {
  try {
    check_template(text);
  } catch (const zum_lang_err& e) {
    // Copied into the returned string before the exception, which owns the characters, is gone.
    return e.message();
  } catch (const lang_nesting_error& e) {
    return e.what();
  }
  return {};
}

bool holds_text(const std::string& text) {
  const lang_context context("ZUM_LANGUAGE", "5.0");
  lang_parser parser(text, "");
  expanded_text output;
  std::size_t seen = 0;
  detail::expansion_limits limits;
  // Nested expansions share these limits, so FOR bodies add to the same counter even when their
  // output is dropped.
  limits.text_seen = &seen;
  try {
    detail::expand(parser, context, output, 0, limits);
  } catch (const zum_lang_err&) {
    return true;
  } catch (const lang_nesting_error&) {
    return true;
  }
  return seen != 0;
}

std::uint32_t first_long_line(const std::string& text, std::size_t limit) {
  const lang_context context("ZUM_LANGUAGE", "5.0");
  lang_parser parser(text, "");
  expanded_text output;
  detail::expansion_limits::line_watch watch;
  watch.limit = limit;
  detail::expansion_limits limits;
  limits.lines = &watch;
  try {
    detail::expand(parser, context, output, 0, limits);
  } catch (const zum_lang_err&) {
    return 0;
  } catch (const lang_nesting_error&) {
    return 0;
  }
  return watch.first_over;
}

}  // namespace vorn
