// Test helpers of the updater's data model: private temporary folders, files,
// and signed files made with the project's signing tool and the test key.
#pragma once

#include <map>
#include <string>

#include "common/testing/temp_folder.h"

// A private folder whose path ends with a slash, as the updater names its
// folders.
class TempDir : public TempFolder {
 public:
  TempDir() : TempFolder("updater-model"), slashed_(TempFolder::path() + "/") {}

  // The folder, with a trailing slash.
  const std::string& path() const { return slashed_; }
  std::string operator/(const std::string& name) const { return slashed_ + name; }

 private:
  std::string slashed_;
};
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
// Every entry below root by its path: a file with its content, a link with
// "-> " and its target, a folder with "folder". No link is followed.
std::map<std::string, std::string> TreeOf(const std::string& root);

// Appends a signature line with the test key (signtool sign).
void SignFile(const std::string& path);
// Writes content and signs it.
void WriteSigned(const std::string& path, const std::string& content);
// The 58-character text signtool reports for a signed file.
std::string SigntoolSignature(const std::string& path);
// Flips one bit of the byte at offset.
void FlipByte(const std::string& path, size_t offset);

// Runs argv and returns its exit status (-1 when it did not exit normally);
// its standard output goes to *out when given.
int RunProgram(const char* const* argv, std::string* out = nullptr);
