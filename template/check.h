#pragma once
// Checking a template before it is put to use: the one check that the
// verifier makes and that a reload makes of the templates it is to take.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn {

// Expands `text` once against an empty context (the node "ZUM_LANGUAGE" with
// the value "5.0"), as a notification would be expanded, and with the
// mistakes that an expansion passes over made errors too: a FOR tag that is
// never closed (kErrUnclosedFor, with the line of the tag), a FOR tag without
// its operator (kErrForOperator), a "<" that starts no tag (kErrUnknownTag)
// and a text that ends inside a tag or a variable reference (code 10). A FOR
// body is read whether or not anything selects it, so its errors are found.
// Throws zum_lang_err on the first error and lang_nesting_error when FOR
// tags nest too deep; returns when the template is correct.
void check_template(const std::string& text);

// The check's verdict in words, the one text tplverify prints and a reload
// logs: empty when the template is correct, else the message of the first
// error (zum_lang_err's message, with its line) or "FOR tags are nested too
// deeply". Any other exception (no memory) goes to the caller.
std::string template_error(const std::string& text);

// True when the template writes something of its own, in a FOR body too:
// a character that is not blank (is_blank_text), outside comments and tags,
// or a variable other than TAB and CRLF. A template without (only comments;
// CR-only line ends, which make one comment of the rest; blanks and line
// ends) would make every message from it empty. A template that does not
// expand counts as holding text: the check names its error.
bool holds_text(const std::string& text);

// The template line where the template, expanded once against an empty
// context with every FOR body read once (as holds_text reads them), first
// writes a line longer than `limit` characters before a %CRLF% (its own
// text and TABs; a variable adds its value, nothing here); 0 when it writes
// none, or does not expand (the check names its error). The line breaks of
// the file write nothing, so a paragraph without %CRLF% is one line.
std::uint32_t first_long_line(const std::string& text, std::size_t limit);

}  // namespace vorn
