// Profile files: INI texts of "[section]" headers and "key=value" lines,
// read and edited one key at a time. A header counts only at the start of a
// line, and a value can never start a line, so no value can forge a section.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum ProfileResult : int {
  kProfileOk = 0,
  kProfileIoError = 2,   // the file cannot be read or written
  kProfileNotFound = 3,  // section or key missing, or the key line malformed
  kProfileRefused = 4,   // a section, key or value holding CR or LF
};

// The profile edits on a text in memory, so that a caller can make many
// changes and write the file once.
class ProfileText {
 public:
  explicit ProfileText(std::string text = {}) : text_(std::move(text)) {}

  // The key's value (an empty text for "key="), or the body of the section
  // when key is null. kProfileNotFound when missing, malformed or empty.
  int Get(std::string_view section, const char* key, std::string& out) const;
  // Sets the key; a null value deletes the key, a null key the section.
  // A changed key keeps its place, a new key goes to the end of its section
  // and a new section to the end of the text.
  int Write(std::string_view section, const char* key, const char* value);

  const std::string& Text() const { return text_; }

 private:
  size_t FindHeader(std::string_view section) const;
  size_t FindKeyLine(size_t from, std::string_view key) const;
  std::string LineEnd() const;

  std::string text_;
};

// The first occurrence of needle that starts before the first occurrence of
// stop; npos when there is none or any text is empty.
size_t FindBefore(std::string_view text, std::string_view needle, std::string_view stop, size_t from = 0);

// The file-level operations: each reads the whole file, and a change writes
// it whole and durably (text_file.h). A missing file reads as empty text.
int ProfileGetString(const std::string& path, const char* section, const char* key, std::string& out);
int ProfileWriteString(const std::string& path, const char* section, const char* key, const char* value);

// The next item of a list separated by "," or ";", at most size - 1
// characters of it; the position after the separator, or nullopt at the end.
std::optional<size_t> NextListToken(std::string_view text, size_t position, std::string& token, size_t size);
