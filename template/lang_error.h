#pragma once
// The errors of the template language: their codes, texts and lines.

#include <array>
#include <cstdint>
#include <stdexcept>

namespace vorn {

// Codes that only a check of a template raises (check_template): mistakes
// that an expansion passes over, taking the rest of the text as a FOR body or
// an odd FOR tag as a name.
constexpr int kErrUnclosedFor = 18;  // a FOR tag the text never closes; its line
constexpr int kErrForOperator = 19;  // a FOR tag without "==" or "!=" after its name
constexpr int kErrUnknownTag = 20;   // "<" followed by neither FOR, /FOR nor DEF

// The error a template expansion throws. It carries the error code (1 to 17,
// and 18 to 20 from a check), the template line where the error was found (0:
// no line) and a fixed message: the text of the code followed directly by the
// line number, or the text alone when the line is 0. Codes outside 1..20 have
// an empty text, so their message is the line number alone.
//
// Callers catch it by type (it has no base class) and log message(). It is a
// plain value: copies and assignments are independent of each other.
class zum_lang_err {
 public:
  static constexpr std::size_t message_size = 256;

  zum_lang_err(int code, unsigned long line);
  virtual ~zum_lang_err() = default;

  zum_lang_err(const zum_lang_err&) = default;
  zum_lang_err& operator=(const zum_lang_err&) = default;

  // The formatted message, zero-terminated.
  virtual const char* message() const { return message_.data(); }
  virtual int code() const { return code_; }
  virtual std::uint32_t line() const { return line_; }

 private:
  std::array<char, message_size> message_{};
  std::int8_t code_;
  std::uint32_t line_;
};

// Thrown when FOR tags are nested deeper than an expansion allows. Each level
// of nesting is a nested expansion with its own copy of the context, so an
// unbounded depth would let a crafted template exhaust the stack. It is not a
// template syntax error and deliberately not a zum_lang_err.
class lang_nesting_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorn
