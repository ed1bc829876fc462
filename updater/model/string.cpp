// STRING's wide-text conversion and its operators.
#include "updater/model/string.h"

#include <climits>
#include <cstdlib>
#include <iostream>
#include <utility>

// Gives STRING its appending, comparing and joining operators for narrow and wide text. Wide text
// first passes through WideToMultiByte, which converts by the current locale, drops characters
// that have no multibyte form and yields an empty string for null. The joining operators build on
// the appending ones.
std::string WideToMultiByte(const wchar_t* text) {
  std::string result;
  if (text == nullptr) return result;
  char buffer[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
  for (; *text != L'\0'; ++text) {
    int n = std::wctomb(buffer, *text);
    if (n == -1) {
      std::cerr << "Failed to convert wcar->mbchar, skipping it" << std::endl;
      continue;
    }
    result.append(buffer, static_cast<size_t>(n));
  }
  return result;
}

STRING& STRING::operator+=(const STRING& text) {
  append(text);  // std::string::append copes with self-append
  return *this;
}

STRING& STRING::operator+=(const std::string& text) {
  append(text);
  return *this;
}

STRING& STRING::operator+=(const char* text) {
  // Unlike the wide overload, this one needs a non-null pointer.
  append(text);
  return *this;
}

STRING& STRING::operator+=(const wchar_t* text) {
  append(WideToMultiByte(text));
  return *this;
}

STRING& STRING::operator+=(char c) {
  push_back(c);
  return *this;
}

bool STRING::operator==(const STRING& text) const {
  // The casts pick std::string's own comparison; comparing the STRINGs directly would call this
  // operator again without end.
  return static_cast<const std::string&>(*this) == static_cast<const std::string&>(text);
}

bool STRING::operator==(const std::string& text) const { return static_cast<const std::string&>(*this) == text; }

bool STRING::operator==(const char* text) const { return static_cast<const std::string&>(*this) == std::string(text); }

bool STRING::operator==(const wchar_t* text) const {
  // Characters the conversion drops do not count, so texts differing only in those compare equal.
  return static_cast<const std::string&>(*this) == WideToMultiByte(text);
}

// left is already a private copy; += yields an lvalue, so without std::move the result would be
// copied once more.
STRING operator+(STRING left, STRING right) { return std::move(left += right); }

STRING operator+(STRING left, std::string right) { return std::move(left += right); }

STRING operator+(STRING left, const char* right) { return std::move(left += right); }

STRING operator+(STRING left, const wchar_t* right) { return std::move(left += right); }

STRING operator+(const char* left, STRING right) {
  right.insert(0, left);
  return right;
}
