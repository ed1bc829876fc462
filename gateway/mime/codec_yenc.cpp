// yEnc and xxencode, as uudeview decodes them: under "x-yenc" and
// "x-xxencode" in the encoding field, yEnc from a "=ybegin" line in a text
// too, and xxencode from a "begin" line where its lines tell it.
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

// Reads one line without its line end (CR LF or LF); false at the end of
// the input. Only the first `keep` bytes are kept: enough to tell the line.
bool ReadLineStart(ByteReader& input, std::string& line, size_t keep) {
  line.clear();
  int c = input.Get();
  if (c == Traits::eof()) return false;
  for (; c != Traits::eof() && c != '\n'; c = input.Get()) {
    if (line.size() < keep) line += static_cast<char>(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The xxencode alphabet: a character's index is its six bits.
constexpr std::string_view kXxAlphabet = READING_XX_ALPHABET;

int XxValue(char c) {
  const size_t at = kXxAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

void DecodeYenc(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  ByteReader reader(input);
  ByteWriter writer(output);
  std::string line;
  // The block starts behind its "=ybegin" line (and a "=ypart" line).
  do {
    if (!ReadLineStart(reader, line, 8)) return;
  } while (!line.starts_with("=ybegin "));
  bool line_start = true;
  bool escaped = false;
  for (int c = reader.Get(); c != Traits::eof() && writer.ok(); c = reader.Get()) {
    if (c == '\r' || c == '\n') {
      line_start = c == '\n';
      escaped = false;
      continue;
    }
    if (line_start && c == '=' && reader.Peek() == 'y') {
      // A control line: "=yend" ends the block, "=ypart" is passed over.
      reader.Get();
      ReadLineStart(reader, line, 4);
      if (line.starts_with("end")) return;
      continue;
    }
    line_start = false;
    if (c == '=' && !escaped) {
      escaped = true;
      continue;
    }
    writer.Put(static_cast<char>(static_cast<unsigned char>(c) - (escaped ? 106 : 42)));
    escaped = false;
  }
}

namespace {

// Whether the line (without its line end) is one of xxencode as uudeview
// tells it from uuencode: its count and the characters the count needs
// are of the alphabet (the readings' table).
bool IsXxencodeLine(std::string_view line) {
  const int count = line.empty() ? -1 : XxValue(line[0]);
  const size_t needed = 1 + (static_cast<size_t>(count) * 4 + 2) / 3;
  if (count <= 0 || line.size() < needed) return false;
  return std::all_of(line.begin() + 1, line.begin() + static_cast<std::ptrdiff_t>(needed),
                     [](char c) { return XxValue(c) >= 0; });
}

// From behind the first "begin" line; with `told`, only where the first
// data line is one of xxencode (IsXxencodeLine), else nothing.
void DecodeXxencodeLines(std::istream& input, std::ostream& output, bool told) {
  if (!input.good() || !output.good()) return;
  ByteReader reader(input);
  ByteWriter writer(output);
  std::string line;
  do {
    if (!ReadLineStart(reader, line, 6)) return;
  } while (!(StartsWithNoCase(line, "begin") && line.size() > 5 && (line[5] == ' ' || line[5] == '\t')));
  bool first = true;
  while (writer.ok() && ReadLineStart(reader, line, 128)) {
    if (line.empty()) continue;
    if (told && first && !IsXxencodeLine(line)) return;
    first = false;
    if (line.starts_with("end")) return;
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

void DecodeXxencode(std::istream& input, std::ostream& output) { DecodeXxencodeLines(input, output, false); }

void DecodeXxencodeTold(std::istream& input, std::ostream& output) { DecodeXxencodeLines(input, output, true); }

bool IsYencBeginLine(std::string_view line) { return line.starts_with("=ybegin "); }
