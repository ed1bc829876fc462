#include <sstream>
#include <string>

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

// Decodes as Python's email package does (binascii.a2b_qp), so that the
// engine checks the bytes a reader of the message gets: "=" and a line end
// is a soft break (after "=" CR, everything up to the next LF goes), "=="
// is one "=", "=" and two hex digits of either case one byte, and any other
// "=" stays with what follows it; a last "=" goes. Blanks before a line end
// are data.
void DecodeQuotedPrintable(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  for (int c = input.get(); c != Traits::eof() && output; c = input.get()) {
    if (c != '=') {
      output.put(static_cast<char>(c));
      continue;
    }
    const int first = input.peek();
    if (first == Traits::eof()) return;
    if (first == '\n' || first == '\r') {
      while (input.peek() != '\n' && input.peek() != Traits::eof()) input.get();
      input.get();
      continue;
    }
    if (first == '=') {
      input.get();
      output.put('=');
      continue;
    }
    const int high = HexValue(first);
    if (high < 0) {
      // Not an escape: the "=" is data, and what follows it is read on.
      output.put('=');
      continue;
    }
    input.get();
    const int second = input.peek();
    const int low = second == Traits::eof() ? -1 : HexValue(second);
    if (low < 0) {
      // The hex digit is plain data too.
      output.put('=');
      output.put(static_cast<char>(first));
      continue;
    }
    input.get();
    output.put(static_cast<char>(high * 16 + low));
  }
}

void DecodeQuotedPrintableStripped(std::istream& input, std::ostream& output) {
  std::string line;
  while (output && std::getline(input, line)) {
    const bool ended = !input.eof();
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    const size_t last = line.find_last_not_of(" \t");
    line.resize(last == std::string::npos ? 0 : last + 1);
    if (cr) line += '\r';
    if (ended) line += '\n';
    // No escape and no soft break reaches past its line.
    std::istringstream one(line);
    DecodeQuotedPrintable(one, output);
  }
}
