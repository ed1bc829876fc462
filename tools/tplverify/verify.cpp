// tplverify's banner, usage, and the check of one template file.
#include "tools/tplverify/verify.h"

#include <cstdint>
#include <cstring>

#include "template/check.h"
#include "template/template_file.h"

namespace tplverify {
namespace {

// The longest line a message may hold (RFC 5322 2.1.1), CR LF aside.
constexpr std::size_t kMaxLine = 998;

void print_banner(std::ostream& out) {
  out << "Talvanger Template Language Verifier for "
      << "Linux GLIBC 2.2"
      << " version "
      << "5.0.50/RELEASE"
      << ", " << std::endl;
  out << std::endl;
}

// The usage, for a wrong argument count and for a request of help alike.
int print_usage(const char* program, std::ostream& out) {
  out << "Usage:" << std::endl;
  out << program << " template_file_name" << std::endl;
  out << "Checks one notification template: exit code 0 when it is correct, 2 when the file cannot be" << std::endl;
  out << "read whole (missing, unreadable, not a regular file, empty, holding a NUL) or holds no text outside"
      << std::endl;
  out << "comments and tags, 3 for an error in the template (with its line), 4 for any other error." << std::endl;
  return kUsage;
}

bool is_help(const char* argument) {
  return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "-?") == 0;
}

}  // namespace

int verify_text(const std::string& text, std::ostream& out) {
  try {
    if (const std::string error = vorn::template_error(text); !error.empty()) {
      out << "Parsing error: " << error << std::endl;
      return kTemplateError;
    }
  } catch (...) {
    out << "An error occured while template parsing." << std::endl;
    return kOtherError;
  }
  // A notice holds no line over 998 octets: the daemon folds a longer one,
  // which in a header or a paragraph may not be where the author wanted.
  if (const std::uint32_t line = vorn::first_long_line(text, kMaxLine); line != 0) {
    out << "Warning: the text up to line " << line << " writes a line longer than " << kMaxLine
        << " characters before a %CRLF%; a notice folds it." << std::endl;
  }
  out << "Template is correct." << std::endl;
  return kCorrect;
}

int run(int argc, const char* const* argv, std::ostream& out) {
  print_banner(out);
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "tplverify";
  // A file of such a name is still checked as "./--help".
  if (argc != 2 || is_help(argv[1])) return print_usage(program, out);
  const char* name = argv[1];
  const vorn::template_file file = vorn::read_template_file(name);
  if (!file.ok()) {
    out << (file.not_opened() ? "Cannot open file \"" : "Cannot read file \"") << name << "\": " << file.why() << "."
        << std::endl;
    return kCannotOpen;
  }
  return verify_text(file.text, out);
}

}  // namespace tplverify
