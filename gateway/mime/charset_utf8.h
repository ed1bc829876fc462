#pragma once
// Text in a charset whose ASCII text is other bytes (UTF-16, UTF-32, UTF-7,
// the EBCDIC code pages), converted to UTF-8 as mail readers convert a text
// part before they show or save it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

struct TextCharset {
  enum class Kind { kUtf16, kUtf32, kUtf7, kEbcdic };
  // kOpen: the text's byte order mark tells, else `unmarked` (see
  // Utf8ConvertingBuffer).
  enum class Order { kOpen, kLittle, kBig };
  Kind kind = Kind::kUtf16;
  Order order = Order::kOpen;
  unsigned page = 0;  // an EBCDIC code page's number
  // The order of an open UTF-16 or UTF-32 text without a mark: readers
  // differ (Python's email package reads it little-endian, Ruby's mail gem
  // big-endian), and the text's own bytes must not choose.
  Order unmarked = Order::kLittle;

  bool operator==(const TextCharset&) const = default;
};

// The charset a declared name stands for when readers convert its text so:
// any letter case, blanks, "-", "_", "." and ":" ignored, the common aliases
// ("ucs-2", "unicodeFFFE", "cp037", "ebcdic-cp-us", "csIBM500", "1047", ...).
// nullopt for any other charset, whose ASCII text reads the same in UTF-8.
std::optional<TextCharset> ConvertedCharset(std::string_view name);

// A stream buffer that converts what is written to it from the charset to
// UTF-8 and writes that to `output`. What no reader reads as a character
// (half a surrogate pair, a value past U+10FFFF, a byte UTF-7 does not know,
// a last unit cut short) is left out, as readers that convert with
// replacement by nothing (Ruby's mail gem) leave it; a byte order mark in
// front of the text goes too. UTF-16 or UTF-32 of no declared order takes
// its mark's, else the charset's `unmarked` order: its first kOrderGuess
// bytes are held back until then.
class Utf8ConvertingBuffer : public std::streambuf {
 public:
  static constexpr size_t kOrderGuess = 4;

  Utf8ConvertingBuffer(const TextCharset& charset, std::ostream& output);
  // The end of the text: writes what was held back.
  void Finish();
  // Whether the order was open and no mark told it (known once the first
  // kOrderGuess bytes, or all, were written): the other order is another
  // reader's reading.
  bool Unmarked() const { return unmarked_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;

 private:
  void Convert(std::string_view bytes);
  void GuessOrder();
  void Put(uint32_t code_point);
  void PutUnit(uint32_t unit);
  void PutUtf7(unsigned char byte);

  TextCharset charset_;
  std::ostream& output_;
  std::array<uint16_t, 256> table_{};  // EBCDIC: each byte's code point (ebcdic_table)
  std::string held_;                   // the bytes held back to guess the order
  std::string unit_;                   // the bytes of a code unit read so far
  std::string written_;                // UTF-8 gathered for the next write
  uint32_t high_ = 0;                  // a high surrogate waiting for its low half
  bool started_ = false;               // a character was written
  bool unmarked_ = false;              // see Unmarked
  // UTF-7: inside a base64 run, its bits, none read yet.
  bool shifted_ = false;
  bool fresh_ = false;
  uint32_t bits_ = 0;
  unsigned bit_count_ = 0;
};
