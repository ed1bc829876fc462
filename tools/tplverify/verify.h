#pragma once
// The template verifier: its exit codes, the check of a text, and the
// whole program.

#include <ostream>
#include <string>

namespace tplverify {

// Exit codes of the program.
enum ExitCode : int {
  kCorrect = 0,
  kUsage = 1,
  kCannotOpen = 2,  // the file cannot be read whole, or holds no text (vorn::read_template_file)
  kTemplateError = 3,
  kOtherError = 4,
};

// Checks `text` as a reload does (vorn::template_error) and reports the
// outcome on `out`. Returns kCorrect, kTemplateError or kOtherError.
int verify_text(const std::string& text, std::ostream& out);

// The whole program: banner, arguments ("--help", "-h" and "-?" ask for the
// usage, exit code kUsage), file, verification. The file is read as the
// daemon reads a template (vorn::read_template_file), so the two judge the
// same bytes and refuse the same files (kCannotOpen, with why).
int run(int argc, const char* const* argv, std::ostream& out);

}  // namespace tplverify
