#pragma once
// The call that expands a whole template against a context.

#include <string>

#include "template/lang_context.h"
#include "template/lang_error.h"
#include "template/lang_parser.h"

namespace vorn {

// Expands a whole template: the same as parser.parse(context, output, 0).
// Appends the expansion to `output`; throws zum_lang_err on a template error
// and lang_nesting_error when FOR tags nest too deep.
//
// Typical use, as for a notification text:
//   vorn::lang_context root("MESSAGE", id);
//   root.var("SENDER") = sender;
//   vorn::lang_context part("PART", name);
//   root.add_child(part);
//   vorn::lang_parser parser(template_text, "");
//   std::string text;
//   try { vorn::parse(parser, root, text); }
//   catch (const vorn::zum_lang_err& e) { /* log e.message() */ }
void parse(lang_parser& parser, const lang_context& context, expanded_text& output);
// The text alone, for a context that puts no files in.
void parse(lang_parser& parser, const lang_context& context, std::string& output);

}  // namespace vorn
