// BinHex 4.0, as MIME-tools decodes a part under "binhex" (and its other
// names) and a block it finds in a text: the text from the line that begins
// with ":" behind the "(This file must be converted with BinHex 4.0)" line
// up to the next ":" holds six bits a character, run-length coded (0x90 and
// a count repeat the byte before it), and that stream holds a header (the
// file's name, type, creator, flags, the lengths of its two forks and a
// CRC), the data fork, its CRC, the resource fork and its CRC.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/mime/mime_codecs.h"
#include "gateway/mime/mime_header.h"
#include "gateway/mime/stream_bytes.h"

namespace {

using Traits = std::istream::traits_type;

constexpr std::string_view kAlphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
constexpr std::string_view kCommentLine = "(This file must be converted";
constexpr unsigned char kRunMarker = 0x90;
// The header behind the name: its NUL, type, creator, flags, the two fork
// lengths and the header's CRC.
constexpr size_t kHeaderAfterName = 1 + 4 + 4 + 2 + 4 + 4 + 2;

constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> table{};
  for (int& value : table) value = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return table;
}
constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

// Reads lines up to the first that begins with ":", the one that begins
// the data (behind the comment line, which a block found in a text begins
// with and a part under the encoding may leave out); false when there is
// none. The reader stands behind that ":".
bool FindData(ByteReader& input) {
  for (;;) {
    int c = input.Get();
    if (c == ':') return true;
    while (c != Traits::eof() && c != '\n') c = input.Get();
    if (c == Traits::eof()) return false;
  }
}

// The decoded stream, the runs expanded, split into the header and the
// forks: `whole` writes every byte behind the header, as MIME-tools does;
// else only the data fork, as its length says.
class BinHexStream {
 public:
  BinHexStream(std::ostream& output, bool whole) : output_(output), whole_(whole) {}

  void Byte(unsigned char byte) {
    if (run_pending_) {
      run_pending_ = false;
      if (byte == 0) {
        Expanded(kRunMarker);
        last_ = kRunMarker;
        return;
      }
      for (unsigned i = 1; i < byte; ++i) Expanded(last_);
      return;
    }
    if (byte == kRunMarker) {
      run_pending_ = true;
      return;
    }
    Expanded(byte);
    last_ = byte;
  }

  bool ok() const { return output_.ok() && !done_; }

 private:
  void Expanded(unsigned char byte) {
    if (done_) return;
    if (header_.size() < HeaderSize()) {
      header_ += static_cast<char>(byte);
      if (header_.size() == HeaderSize()) data_left_ = DataLength();
      return;
    }
    if (!whole_) {
      if (data_left_ == 0) {
        done_ = true;
        return;
      }
      --data_left_;
    }
    output_.Put(static_cast<char>(byte));
  }

  size_t HeaderSize() const {
    return header_.empty() ? 1 : 1 + static_cast<unsigned char>(header_[0]) + kHeaderAfterName;
  }

  uint32_t DataLength() const {
    const size_t at = 1 + static_cast<unsigned char>(header_[0]) + 1 + 4 + 4 + 2;
    uint32_t length = 0;
    for (size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(header_[at + i]);
    return length;
  }

  ByteWriter output_;
  bool whole_;
  std::string header_;
  uint32_t data_left_ = 0;
  bool done_ = false;
  bool run_pending_ = false;
  unsigned char last_ = 0;
};

void DecodeBinHexTo(std::istream& input, std::ostream& output, bool whole) {
  if (!input.good() || !output.good()) return;
  ByteReader reader(input);
  if (!FindData(reader)) return;
  BinHexStream stream(output, whole);
  unsigned bits = 0;
  int count = 0;
  for (int c = reader.Get(); c != Traits::eof() && c != ':' && stream.ok(); c = reader.Get()) {
    // Line ends and blanks between the characters are no data, nor is
    // anything outside the alphabet.
    const int value = kDecodeTable[static_cast<unsigned char>(c)];
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      stream.Byte(static_cast<unsigned char>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
}

}  // namespace

void DecodeBinHex(std::istream& input, std::ostream& output) { DecodeBinHexTo(input, output, false); }

void DecodeBinHexWhole(std::istream& input, std::ostream& output) { DecodeBinHexTo(input, output, true); }

bool IsBinHexCommentLine(std::string_view line) { return StartsWithNoCase(line, kCommentLine); }
