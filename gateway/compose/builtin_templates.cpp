#include "gateway/compose/builtin_templates.h"

#include <algorithm>

#include "template/lang_parser.h"

namespace {

bool WritesNothing(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

void Expand(const std::string& template_text, const vorn::lang_context& context, std::string& text) {
  vorn::lang_parser parser(template_text, "");
  parser.parse(context, text, 0);
}

}  // namespace

bool ExpandOrFallBack(const std::string& template_text, BuiltinTemplate builtin, const vorn::lang_context& context,
                      std::string& text) {
  const size_t start = text.size();
  Expand(template_text, context, text);
  if (!WritesNothing(std::string_view(text).substr(start))) return false;
  text.resize(start);
  Expand(std::string(BuiltinTemplateText(builtin)), context, text);
  return true;
}
