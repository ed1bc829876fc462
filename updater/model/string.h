// STRING: the updater's text type, a std::string that also takes wide text.
// Wide operands go through WideToMultiByte under the process's locale.
#pragma once

#include <string>

// Converts a NUL-terminated wide text character by character with wctomb.
// A character the locale cannot convert is dropped after one line on stderr;
// it is never an error for the caller. Null gives an empty result.
std::string WideToMultiByte(const wchar_t* text);

// Byte string with std::string as its only base and no data of its own, so a
// STRING goes wherever a std::string is expected. Comparison is byte for byte.
class STRING : public std::string {
 public:
  STRING() = default;
  STRING(const STRING& other) = default;
  STRING(const std::string& text) : std::string(text) {}
  STRING(const char* text) : std::string(text) {}
  STRING(const wchar_t* text) : std::string(WideToMultiByte(text)) {}
  // Moves keep std::string's cheap transfers for temporaries.
  STRING(STRING&& other) noexcept = default;
  STRING(std::string&& text) noexcept : std::string(std::move(text)) {}
  virtual ~STRING() = default;

  using std::string::operator=;
  STRING& operator=(const STRING& other) = default;
  STRING& operator=(STRING&& other) noexcept = default;

  STRING& operator+=(const STRING& text);
  STRING& operator+=(const std::string& text);
  STRING& operator+=(const char* text);
  STRING& operator+=(const wchar_t* text);
  STRING& operator+=(char c);

  bool operator==(const STRING& text) const;
  bool operator==(const std::string& text) const;
  bool operator==(const char* text) const;
  bool operator==(const wchar_t* text) const;
  bool operator!=(const STRING& text) const { return !(*this == text); }
  bool operator!=(const std::string& text) const { return !(*this == text); }
  bool operator!=(const char* text) const { return !(*this == text); }
  bool operator!=(const wchar_t* text) const { return !(*this == text); }

  std::string ToStdString() const { return *this; }
};

// Operands are taken by value: the standard library's rvalue overloads of
// operator+ would otherwise tie with these when a temporary is involved.
STRING operator+(STRING left, STRING right);
STRING operator+(STRING left, std::string right);
STRING operator+(STRING left, const char* right);
STRING operator+(STRING left, const wchar_t* right);
// A narrow text on the left gives a STRING too, so that "text (" + path +
// ")" needs no cast.
STRING operator+(const char* left, STRING right);
