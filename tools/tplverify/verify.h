#pragma once

#include <istream>
#include <ostream>
#include <string>

namespace tplverify {

// Exit codes of the program.
enum ExitCode : int {
  kCorrect = 0,
  kUsage = 1,
  kCannotOpen = 2,
  kTemplateError = 3,
  kOtherError = 4,
};

// Reads a template the way the verifier always has: line by line, at most
// 4095 characters a line; each line gets a "\n" appended, the read that meets
// the end of the file included. A longer line ends the reading after its
// first 4095 characters.
std::string read_template(std::istream& in);

// Checks `text` as vorn::check_template does and reports the outcome on
// `out`. Returns kCorrect, kTemplateError or kOtherError.
int verify_text(const std::string& text, std::ostream& out);

// The whole program: banner, arguments ("--help", "-h" and "-?" ask for the
// usage, exit code kUsage), file, verification.
int run(int argc, const char* const* argv, std::ostream& out);

}  // namespace tplverify
