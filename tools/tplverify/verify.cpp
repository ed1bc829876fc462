#include "tools/tplverify/verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "template/check.h"
#include "template/lang_error.h"

namespace tplverify {
namespace {

constexpr std::streamsize kLineBuffer = 4096;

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
  out << "opened, 3 for an error in the template (with its line), 4 for any other error." << std::endl;
  return kUsage;
}

bool is_help(const char* argument) {
  return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "-?") == 0;
}

bool is_regular_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string read_template(std::istream& in) {
  std::string text;
  char buffer[kLineBuffer];
  while (in.good()) {
    buffer[0] = '\0';
    in.getline(buffer, kLineBuffer);
    text.append(buffer, std::strlen(buffer));
    text += '\n';
  }
  return text;
}

int verify_text(const std::string& text, std::ostream& out) {
  try {
    vorn::check_template(text);
  } catch (const vorn::zum_lang_err& e) {
    out << "Parsing error: " << e.message() << std::endl;
    return kTemplateError;
  } catch (...) {
    out << "An error occured while template parsing." << std::endl;
    return kOtherError;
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
  std::ifstream file;
  // A directory opens for reading but yields nothing to read.
  if (::access(name, F_OK) == 0 && is_regular_file(name)) file.open(name, std::ios::in);
  if (!file.is_open()) {
    out << "Cannot open file \"" << name << "\"" << std::endl;
    return kCannotOpen;
  }
  return verify_text(read_template(file), out);
}

}  // namespace tplverify
