#include <array>
#include <sstream>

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

namespace {

// One run of Python's lenient base64 decoder (binascii.a2b_base64) over the
// input: bytes outside the alphabet are skipped, and "=" after the second
// character of a group counts towards its padding; once the group is
// padded full, decoding stops. Returns the characters of the unfinished
// group at the end (0 when the padding stopped it). With past_padding, a
// padded group only ends its group, and decoding goes on behind it.
int RunBase64(std::istream& input, std::ostream* output, bool past_padding) {
  unsigned left = 0;  // the bits of the group not yet in a byte
  int pending = 0;    // characters of the current group
  int pads = 0;
  for (int c = input.get(); c != std::istream::traits_type::eof(); c = input.get()) {
    if (output != nullptr && !*output) break;
    if (c == '=') {
      if (pending < 2 || pending + ++pads < 4) continue;
      if (!past_padding) return 0;
      left = 0;
      pending = 0;
      pads = 0;
      continue;
    }
    const int digit = kDecodeTable[static_cast<unsigned char>(c)];
    if (digit < 0) continue;
    pads = 0;
    const unsigned bits = static_cast<unsigned>(digit);
    // Each character after the first of a group completes one byte.
    if (pending > 0 && output != nullptr) {
      const int shift = 2 * (3 - pending);  // bits of this character left over: 4, 2, 0
      output->put(static_cast<char>((left << (6 - shift)) | (bits >> shift)));
    }
    const int keep = 2 * (3 - pending);
    left = pending == 3 ? 0 : bits & ((1u << (pending == 0 ? 6 : keep)) - 1);
    pending = (pending + 1) % 4;
  }
  return pending;
}

}  // namespace

// As Python's email package decodes a base64 body: the lines joined, decoded
// leniently (RunBase64) with the padding a last group lacks supplied; a
// body whose characters leave one over in the last group cannot be decoded
// and is handed over as it is, without its line ends.
void DecodeBase64(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  const std::istream::pos_type start = input.tellg();
  if (start == std::istream::pos_type(-1)) {
    // The input cannot be read twice: from a copy.
    std::ostringstream copy;
    copy << input.rdbuf();
    std::istringstream again(copy.str());
    if (again.good()) DecodeBase64(again, output);
    return;
  }
  const bool undecodable = RunBase64(input, nullptr, false) == 1;
  input.clear();
  input.seekg(start);
  if (!undecodable) {
    RunBase64(input, &output, false);
    return;
  }
  for (int c = input.get(); c != std::istream::traits_type::eof() && output; c = input.get()) {
    if (c != '\r' && c != '\n') output.put(static_cast<char>(c));
  }
}

void DecodeBase64Segments(std::istream& input, std::ostream& output) { RunBase64(input, &output, true); }
