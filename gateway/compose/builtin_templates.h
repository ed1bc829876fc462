#pragma once
// The texts a notice or a delivery report is made from when its own template
// writes nothing for a message: the sample templates, built in.
//
// A template that writes nothing at all is refused where it is read (see
// template/template_file.h); one whose every line sits in a FOR that selects
// nothing for this message still makes an empty text, one whose body sits
// there makes a header alone, and a message without a body tells its reader
// nothing. The built-in text is expanded against the same
// context, so it names the same message.
#include <string>
#include <string_view>

#include "template/expanded_text.h"
#include "template/lang_context.h"

enum class BuiltinTemplate { kAdmin, kSender, kRecipient, kDsn };

// The sample template's bytes (etc/templates: admin.tpl, sender.tpl,
// recipient.tpl, dsn.tpl).
std::string_view BuiltinTemplateText(BuiltinTemplate which);

// Expands template_text against the context into text (appended); when that
// writes no body (nothing, a header alone, or a body that writes nothing:
// vorn::writes_nothing, and holds no file), text is the built-in template's expansion instead
// and the result is true. Throws what an expansion throws
// (vorn::zum_lang_err, vorn::lang_nesting_error), for the template's own
// errors as before.
bool ExpandOrFallBack(const std::string& template_text, BuiltinTemplate builtin, const vorn::lang_context& context,
                      vorn::expanded_text& text);
