// lang_parser's constructors.
#include "template/lang_parser.h"

namespace vorn {

lang_parser::lang_parser(const std::string& text_, const char* newline_) : text(text_) {
  if (newline_ != nullptr) newline = newline_;
}

// Null is replaced before a std::string is built from it, which would be undefined; `newline_`
// passes through unchanged.
lang_parser::lang_parser(const char* text_, const char* newline_)
    : lang_parser(text_ != nullptr ? std::string(text_) : std::string(), newline_) {}

}  // namespace vorn
