#include "template/check.h"

#include "template/expansion.h"

namespace vorn {

void check_template(const std::string& text) {
  const lang_context context("ZUM_LANGUAGE", "5.0");
  lang_parser parser(text, "");
  std::string output;
  detail::expansion_limits limits;
  limits.strict = true;
  detail::expand(parser, context, output, 0, limits);
}

}  // namespace vorn
