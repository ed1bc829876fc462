// Uuencode: the encoder and the strict and lenient decoders of "begin"
// blocks.
#include <algorithm>
#include <string>
#include <string_view>

#include "gateway/core/strings.h"
#include "gateway/mime/mime_codecs.h"
#include "gateway/mime/stream_bytes.h"

namespace {

constexpr size_t kBytesPerLine = 45;
constexpr size_t kMaxLineLength = 99;  // a longer line ends decoding
constexpr std::string_view kBegin = "begin";
using Traits = std::istream::traits_type;

char EncodeSixBits(unsigned value) { return value == 0 ? '`' : static_cast<char>(value + 32); }
unsigned DecodeChar(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - 32) & 63; }

enum class LineRead { kLine, kEnd, kTooLong };

// Reads one line without its LF. With a limit, a line longer than it is not
// read to its end. The last line of the input counts even without an LF.
LineRead ReadLine(ByteReader& input, std::string& line, size_t limit) {
  line.clear();
  for (int c = input.Get(); c != Traits::eof(); c = input.Get()) {
    if (c == '\n') return LineRead::kLine;
    if (line.size() == limit) return LineRead::kTooLong;
    line += static_cast<char>(c);
  }
  return line.empty() ? LineRead::kEnd : LineRead::kLine;
}

// Parts reach the decoder with CR LF line ends: the CR is not data.
size_t DataLength(const std::string& line) {
  return !line.empty() && line.back() == '\r' ? line.size() - 1 : line.size();
}

// Writes the `count` bytes of a data line; a line cut short (trailing
// blanks removed in transport) reads as zeros.
void DecodeGroups(std::string_view line, size_t length, unsigned count, std::ostream& output) {
  auto value_at = [&](size_t i) { return i < length ? DecodeChar(line[i]) : 0u; };
  for (size_t i = 1; count > 0; i += 4) {
    const unsigned group = (value_at(i) << 18) | (value_at(i + 1) << 12) | (value_at(i + 2) << 6) | value_at(i + 3);
    const char bytes[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
    const unsigned take = count < 3 ? count : 3;
    output.write(bytes, take);
    count -= take;
  }
}

// Decodes one data line; false at the line that ends the data ("`").
bool DecodeLine(const std::string& line, std::ostream& output) {
  const size_t length = DataLength(line);
  if (length == 0) return true;
  const auto count_char = static_cast<unsigned char>(line[0]);
  if (count_char < 33 || count_char > 96) return true;  // not a data line ("end", text)
  const unsigned count = DecodeChar(line[0]);
  if (count == 0) return false;
  DecodeGroups(line, length, count, output);
  return true;
}

// Reads one line, keeping no more of it than tells a "begin" line; false at
// the end of the input.
bool ReadLineStart(ByteReader& input, std::string& start) {
  start.clear();
  bool any = false;
  for (int c = input.Get(); c != Traits::eof(); c = input.Get()) {
    any = true;
    if (c == '\n') return true;
    if (start.size() <= kBegin.size()) start += static_cast<char>(c);
  }
  return any;
}

// "begin" in any letter case and a blank or TAB: where readers that look for
// the block start it (they want a mode behind it, this takes more).
bool IsBeginLine(std::string_view start) {
  return start.size() > kBegin.size() && EqualsNoCase(start.substr(0, kBegin.size()), kBegin) &&
         (start[kBegin.size()] == ' ' || start[kBegin.size()] == '\t');
}

void DecodeDataLines(ByteReader& input, std::ostream& output) {
  std::string line;
  while (output && ReadLine(input, line, kMaxLineLength) == LineRead::kLine) {
    if (!DecodeLine(line, output)) return;
  }
}

}  // namespace

void EncodeUuencode(std::istream& input, std::ostream& output, const char* file_name) {
  if (!input.good() || !output.good()) return;
  if (file_name != nullptr) output << "\nbegin 666 " << file_name << '\n';
  // Bytes that a short final read does not overwrite stay from the read before
  // (zero at first); they only fill the unused places of the last group.
  unsigned char buffer[kBytesPerLine] = {};
  while (input.good() && output.good()) {
    input.read(reinterpret_cast<char*>(buffer), kBytesPerLine);
    const auto count = static_cast<size_t>(input.gcount());
    // An input of a multiple of 45 bytes reads nothing at last: a data line of
    // length zero here would stand before the terminating "`" line, and strict
    // decoders then miss the "end" line.
    if (count == 0) break;
    output.put(EncodeSixBits(static_cast<unsigned>(count)));
    for (size_t i = 0; i < count; i += 3) {
      const unsigned group = (buffer[i] << 16) | (buffer[i + 1] << 8) | buffer[i + 2];
      const char text[4] = {EncodeSixBits((group >> 18) & 63), EncodeSixBits((group >> 12) & 63),
                            EncodeSixBits((group >> 6) & 63), EncodeSixBits(group & 63)};
      output.write(text, 4);
    }
    output.put('\n');
  }
  output.write("`\n", 2);
  if (file_name != nullptr) output.write("end\n", 4);
}

void DecodeUuencode(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  ByteReader reader(input);
  std::string line;
  // Empty lines before the block, then the "begin" line, whatever it holds.
  do {
    if (ReadLine(reader, line, std::string::npos) == LineRead::kEnd) return;
  } while (DataLength(line) == 0);
  DecodeDataLines(reader, output);
}

void DecodeUuencodeFromBegin(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  ByteReader reader(input);
  std::string start;
  do {
    if (!ReadLineStart(reader, start)) return;
  } while (!IsBeginLine(start));
  DecodeDataLines(reader, output);
}

namespace {

// MIME-tools' test of a data line: the groups its count needs are the
// groups its length (its line end included) holds.
bool LengthFitsCount(std::string_view line) {
  const unsigned count = DecodeChar(line[0]);
  return (count + 2) / 3 == line.size() / 4;
}

// Reads one line with its line end, keeping no more than `limit` bytes (a
// longer one is passed over whole); false at the end of the input.
bool ReadWholeLine(ByteReader& input, std::string& line, size_t limit, bool& too_long) {
  line.clear();
  too_long = false;
  int c = input.Get();
  if (c == Traits::eof()) return false;
  for (; c != Traits::eof(); c = input.Get()) {
    if (line.size() == limit) {
      too_long = true;
    } else {
      line += static_cast<char>(c);
    }
    if (c == '\n') break;
  }
  return true;
}

}  // namespace

void DecodeUuencodeLenient(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  ByteReader reader(input);
  std::string line;
  bool too_long = false;
  do {
    if (!ReadWholeLine(reader, line, kMaxLineLength, too_long)) return;
  } while (!line.starts_with(kBegin));
  while (output && ReadWholeLine(reader, line, kMaxLineLength, too_long)) {
    if (line.starts_with("end")) return;
    if (too_long || std::any_of(line.begin(), line.end(), [](char c) { return c >= 'a' && c <= 'z'; }) ||
        !LengthFitsCount(line)) {
      continue;
    }
    DecodeGroups(line, line.size(), DecodeChar(line[0]), output);
  }
}
