// yEnc and xxencode, as uudeview decodes them: under "x-yenc" and
// "x-xxencode" in the encoding field, and yEnc from a "=ybegin" line in a
// text too.
#include <string>
#include <string_view>

#include "gateway/core/strings.h"
#include "gateway/mime/mime_codecs.h"
#include "gateway/mime/mime_header.h"
#include "gateway/mime/stream_bytes.h"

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
constexpr std::string_view kXxAlphabet = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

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

void DecodeXxencode(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  ByteReader reader(input);
  ByteWriter writer(output);
  std::string line;
  do {
    if (!ReadLineStart(reader, line, 6)) return;
  } while (!(StartsWithNoCase(line, "begin") && line.size() > 5 && (line[5] == ' ' || line[5] == '\t')));
  while (writer.ok() && ReadLineStart(reader, line, 128)) {
    if (line.empty()) continue;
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

bool IsYencBeginLine(std::string_view line) { return line.starts_with("=ybegin "); }
