#include "gateway/mime/mime_codecs.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr int kLastColumn = 71;  // a byte after this column starts a new line
using Traits = std::istream::traits_type;

bool IsLiteral(int c) { return (c >= 33 && c <= 60) || (c >= 62 && c <= 126); }
bool IsBlank(int c) { return c == ' ' || c == '\t'; }

void PutEncoded(std::ostream& output, int c) {
  const char text[3] = {'=', kHexDigits[(c >> 4) & 15], kHexDigits[c & 15]};
  output.write(text, 3);
}

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void EncodeQuotedPrintable(std::istream& input, std::ostream& output, const char* /*file_name*/) {
  if (!input.good() || !output.good()) return;
  int column = 0;
  int held = 0;  // a blank waits to see whether a line end follows it
  for (int c = input.get(); c != Traits::eof() && output; c = input.get()) {
    if (c != '\n' && column > kLastColumn) {
      if (held != 0) output.put(static_cast<char>(held));
      held = 0;
      output.write("=\r\n", 3);
      column = 0;
    }
    if (c == '\n') {
      // A blank at the end of a line would be lost in transport: encode it.
      if (held != 0) PutEncoded(output, held);
      held = 0;
      output.write("\r\n", 2);
      column = 0;
      continue;
    }
    if (held != 0) {
      output.put(static_cast<char>(held));
      held = 0;
      ++column;
    }
    if (IsLiteral(c)) {
      output.put(static_cast<char>(c));
      ++column;
    } else if (IsBlank(c)) {
      held = c;
    } else {
      PutEncoded(output, c);
      column += 3;
    }
  }
  if (held != 0) PutEncoded(output, held);
}

void DecodeQuotedPrintable(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  for (int c = input.get(); c != Traits::eof() && output; c = input.get()) {
    if (c != '=') {
      output.put(static_cast<char>(c));
      continue;
    }
    int first = input.get();
    if (first == '\n') continue;  // soft line break
    if (first == '\r') {
      if (input.peek() == '\n') {
        input.get();
        continue;  // soft line break
      }
      first = input.get();
    }
    const int second = input.get();
    if (first == Traits::eof() || second == Traits::eof()) return;
    // One leading hex digit suffices; otherwise the "=" and both bytes vanish.
    const int high = HexValue(first);
    if (high < 0) continue;
    const int low = HexValue(second);
    output.put(static_cast<char>(low < 0 ? high : high * 16 + low));
  }
}
