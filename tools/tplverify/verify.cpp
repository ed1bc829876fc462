#include "tools/tplverify/verify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "template/parse.h"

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
  vorn::lang_context context("ZUM_LANGUAGE", "5.0");
  vorn::lang_parser parser(text, "");
  std::string output;
  try {
    parser.parse(context, output, 0);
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
  if (argc != 2) {
    out << "Usage:" << std::endl;
    out << (argc > 0 && argv[0] != nullptr ? argv[0] : "tplverify") << " template_file_name" << std::endl;
    return kUsage;
  }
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
