// The built-in texts that stand in for a template that writes nothing.
#include "gateway/compose/builtin_templates.h"

#include <algorithm>

#include "template/blank_text.h"
#include "template/lang_parser.h"

namespace {

// Where the body of a message's text starts: behind its first empty line;
// npos when it has none (a header alone).
size_t BodyStart(std::string_view text) {
  for (size_t line = 0; line < text.size();) {
    const size_t end = text.find('\n', line);
    if (end == std::string_view::npos) break;
    const std::string_view content = text.substr(line, end - line);
    if (content.empty() || content == "\r") return end + 1;
    line = end + 1;
  }
  return std::string_view::npos;
}

// True when the text has a body that shows something: a file put in it
// (the returned message, the original) or text that is not blank.
bool WritesABody(const vorn::expanded_text& text) {
  const size_t body = BodyStart(text.text);
  if (body == std::string_view::npos) return false;
  const auto& files = text.files;
  return std::any_of(files.begin(), files.end(),
                     [&](const vorn::file_reference& file) { return file.offset >= body; }) ||
         !vorn::writes_nothing(std::string_view(text.text).substr(body));
}

vorn::expanded_text Expand(const std::string& template_text, const vorn::lang_context& context) {
  vorn::lang_parser parser(template_text, "");
  vorn::expanded_text text;
  parser.parse(context, text, 0);
  return text;
}

}  // namespace

bool ExpandOrFallBack(const std::string& template_text, BuiltinTemplate builtin, const vorn::lang_context& context,
                      vorn::expanded_text& text) {
  const vorn::expanded_text own = Expand(template_text, context);
  if (WritesABody(own)) {
    text.append(own);
    return false;
  }
  text.append(Expand(std::string(BuiltinTemplateText(builtin)), context));
  return true;
}
