// SignatureVerifier: checks the trailing signature lines of update files with
// the built-in key, and reads a file's signature text. Files are opened
// without following a link or waiting (no_follow.h); the only line written
// (with a log) names a file refused for what it is: a link, a FIFO.
#pragma once

#include <string>

#include "updater/model/log.h"

// Length of a signature text: key identifier and encoded signature of the
// last signature line.
inline constexpr int kFileSignatureLength = 58;

class SignatureVerifier {
 public:
  explicit SignatureVerifier(Log* log = nullptr) : log_(log) {}
  virtual ~SignatureVerifier() = default;

  // 0 when the signature of the file is good, -1 otherwise.
  virtual int CheckFileSignature(const char* path);
  // 0 with *out a malloc'ed NUL-terminated copy of the signature text; -1
  // when the signature is not good or the file cannot be read (*out
  // untouched); -2 when the copy cannot be allocated (*out null). The text
  // comes from the same bytes that were checked.
  virtual int GetFileSignature(const char* path, char** out);

  // One read of a signed file: 0 with *content the bytes before its
  // signature lines and *text its signature text; -1 when the signature is
  // not good or the file cannot be read. For a file handed on to another
  // program without the lines that program does not know.
  virtual int ReadSignedFile(const char* path, std::string* content, std::string* text);

  // The checks of the site and description readers: the bytes already read
  // are checked, so that what is checked is what gets parsed. On success
  // *textLength is the length of the data before the signature lines.
  virtual int CheckBufferSignature(const std::string& data, size_t* textLength);

 protected:
  Log* log_;
};
