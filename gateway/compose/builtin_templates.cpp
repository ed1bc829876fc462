// The built-in texts that stand in for a template that writes nothing.
#include "gateway/compose/builtin_templates.h"

#include "template/blank_text.h"
#include "template/lang_parser.h"

namespace {

// The body of a message's text: what follows its first empty line; nothing
// when it has none (a header alone).
std::string_view BodyOf(std::string_view text) {
  for (size_t line = 0; line < text.size();) {
    const size_t end = text.find('\n', line);
    if (end == std::string_view::npos) break;
    const std::string_view content = text.substr(line, end - line);
    if (content.empty() || content == "\r") return text.substr(end + 1);
    line = end + 1;
  }
  return {};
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
  if (!vorn::writes_nothing(BodyOf(std::string_view(text).substr(start)))) return false;
  text.resize(start);
  Expand(std::string(BuiltinTemplateText(builtin)), context, text);
  return true;
}
