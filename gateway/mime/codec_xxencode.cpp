// xxencode as uudeview decodes it: under "x-xxencode" in the encoding field,
// and from a "begin" line in a text where its lines tell it.
#include <algorithm>
#include <string>
#include <string_view>

#include "gateway/core/strings.h"
#include "gateway/mime/mime_codecs.h"
#include "gateway/mime/mime_header.h"
#include "gateway/mime/stream_bytes.h"

#include "bases/modules/readings.h"

namespace {

using Traits = std::istream::traits_type;

// The xxencode alphabet: a character's index is its six bits.
constexpr std::string_view kXxAlphabet = READING_XX_ALPHABET;

int XxValue(char c) {
  const size_t at = kXxAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int UuValue(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= ' ' && byte <= '`' ? (byte - ' ') & 63 : -1;
}

// Whether the line (without its line end) is a data line of the encoding
// whose character values `value` gives, as uudeview tells xx from uu: its
// count and the characters the count needs, 1 + (count * 4 + 2) / 3 in
// all, are of the alphabet (the readings' table).
template <typename Value>
bool IsDataLine(std::string_view line, Value value) {
  const int count = line.empty() ? -1 : value(line[0]);
  const size_t needed = 1 + (static_cast<size_t>(count) * 4 + 2) / 3;
  if (count <= 0 || line.size() < needed) return false;
  return std::all_of(line.begin() + 1, line.begin() + static_cast<std::ptrdiff_t>(needed),
                     [&](char c) { return value(c) >= 0; });
}

// Where the data of a "begin" block starts.
enum class DataFrom {
  kFirstLine,      // its first line that is not empty
  kFirstXxLine,    // its first line of xxencode: lines in front passed over
  kFirstDataLine,  // its first data line, where that is one of xxencode
};

// The block's lines would go on to end in a text that is cut: long enough
// to tell a line and decode a 63-byte one.
constexpr size_t kLineKept = 128;

// From behind the first "begin" line (any letter case), to the "+" line or
// "end".
void DecodeXxencodeLines(std::istream& input, std::ostream& output, DataFrom from) {
  if (!input.good() || !output.good()) return;
  ByteReader reader(input);
  ByteWriter writer(output);
  std::string line;
  do {
    if (!ReadLineStart(reader, line, 6)) return;
  } while (!(StartsWithNoCase(line, "begin") && line.size() > 5 && (line[5] == ' ' || line[5] == '\t')));
  bool started = from == DataFrom::kFirstLine;
  while (writer.ok() && ReadLineStart(reader, line, kLineKept)) {
    if (line.empty()) continue;
    if (line.starts_with("end")) return;
    if (!started) {
      if (from == DataFrom::kFirstDataLine && !IsDataLine(line, XxValue) && IsDataLine(line, UuValue)) return;
      started = IsDataLine(line, XxValue);
      if (!started) continue;
    }
    const int count = XxValue(line[0]);
    if (count <= 0) {
      if (count == 0) return;  // the "+" line ends the data
      continue;
    }
    int left = count;
    for (size_t i = 1; left > 0; i += 4) {
      unsigned group = 0;
      for (size_t k = 0; k < 4; ++k) {
        const int value = i + k < line.size() ? XxValue(line[i + k]) : 0;
        group = (group << 6) | static_cast<unsigned>(value < 0 ? 0 : value);
      }
      const char bytes[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
      const int take = left < 3 ? left : 3;
      writer.Write(bytes, take);
      left -= take;
    }
  }
}

}  // namespace

void DecodeXxencode(std::istream& input, std::ostream& output) {
  DecodeXxencodeLines(input, output, DataFrom::kFirstLine);
}

void DecodeXxencodeFromData(std::istream& input, std::ostream& output) {
  DecodeXxencodeLines(input, output, DataFrom::kFirstXxLine);
}

void DecodeXxencodeTold(std::istream& input, std::ostream& output) {
  DecodeXxencodeLines(input, output, DataFrom::kFirstDataLine);
}
