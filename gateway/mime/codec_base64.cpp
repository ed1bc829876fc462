#include <array>

#include "gateway/mime/mime_codecs.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLineLength = 72;  // characters on a line before the one that ends it

// Value of each byte in the alphabet, or -1.
constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> table{};
  for (int& value : table) value = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

class Base64LineWriter {
 public:
  explicit Base64LineWriter(std::ostream& output) : output_(output) {}

  void Put(char c) {
    output_.put(c);
    if (column_ == kLineLength) {
      output_.write("\r\n", 2);
      column_ = 0;
    } else {
      ++column_;
    }
  }

  void PutGroup(const unsigned char* bytes, int count) {
    const unsigned value = (bytes[0] << 16) | ((count > 1 ? bytes[1] : 0) << 8) | (count > 2 ? bytes[2] : 0);
    Put(kAlphabet[(value >> 18) & 63]);
    Put(kAlphabet[(value >> 12) & 63]);
    Put(count > 1 ? kAlphabet[(value >> 6) & 63] : '=');
    Put(count > 2 ? kAlphabet[value & 63] : '=');
  }

 private:
  std::ostream& output_;
  int column_ = 0;
};

}  // namespace

void EncodeBase64(std::istream& input, std::ostream& output, const char* /*file_name*/) {
  Base64LineWriter writer(output);
  unsigned char group[3];
  int pending = 0;
  for (int c = input.get(); c != std::istream::traits_type::eof() && output; c = input.get()) {
    group[pending++] = static_cast<unsigned char>(c);
    if (pending == 3) {
      writer.PutGroup(group, 3);
      pending = 0;
    }
  }
  if (pending > 0) writer.PutGroup(group, pending);
  output.write("\r\n", 2);
}

void DecodeBase64(std::istream& input, std::ostream& output) {
  unsigned value = 0;
  int pending = 0;
  for (int c = input.get(); c != std::istream::traits_type::eof() && output; c = input.get()) {
    const int digit = kDecodeTable[static_cast<unsigned char>(c)];
    if (digit < 0) continue;
    value = (value << 6) | static_cast<unsigned>(digit);
    if (++pending == 4) {
      const char bytes[3] = {static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value)};
      output.write(bytes, 3);
      value = 0;
      pending = 0;
    }
  }
  // A trailing group of 3 characters holds 2 bytes, of 2 one byte, of 1 none.
  if (pending == 3) {
    const char bytes[2] = {static_cast<char>(value >> 10), static_cast<char>(value >> 2)};
    output.write(bytes, 2);
  } else if (pending == 2) {
    output.put(static_cast<char>(value >> 4));
  }
}
