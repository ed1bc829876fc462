// Quoted-printable: the encoder of the mail the gateway writes and the
// decoder of the parts it checks, read as Python's email package reads them.
#include <string>
#include <string_view>

#include "gateway/mime/hex_value.h"
#include "gateway/mime/mime_codecs.h"
#include "gateway/mime/stream_bytes.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr int kLastColumn = 71;  // a byte after this column starts a new line
using Traits = std::istream::traits_type;

bool IsLiteral(int c) { return (c >= 33 && c <= 60) || (c >= 62 && c <= 126); }
bool IsBlank(int c) { return c == ' ' || c == '\t'; }

void PutEncoded(ByteWriter& output, int c) {
  const char text[3] = {'=', kHexDigits[(c >> 4) & 15], kHexDigits[c & 15]};
  output.Write(text, 3);
}

// Decodes as Python's email package does (binascii.a2b_qp), so that the
// engine checks the bytes a reader of the message gets: "=" and a line end
// is a soft break (after "=" CR, everything up to the next LF goes), "=="
// is one "=", "=" and two hex digits of either case one byte, and any other
// "=" stays with what follows it; a last "=" goes. Blanks before a line end
// are data. With drop_cr, a CR that an escape gives is dropped.
template <bool drop_cr = false, class Reader>
void DecodeQuotedPrintableFrom(Reader& input, std::ostream& output) {
  ByteWriter writer(output);
  for (int c = input.Get(); c != Traits::eof() && output; c = input.Get()) {
    if (c != '=') {
      writer.Put(static_cast<char>(c));
      continue;
    }
    const int first = input.Peek();
    if (first == Traits::eof()) return;
    if (first == '\n' || first == '\r') {
      while (input.Peek() != '\n' && input.Peek() != Traits::eof()) input.Get();
      input.Get();
      continue;
    }
    if (first == '=') {
      input.Get();
      writer.Put('=');
      continue;
    }
    const int high = HexValue(first);
    if (high < 0) {
      // Not an escape: the "=" is data, and what follows it is read on.
      writer.Put('=');
      continue;
    }
    input.Get();
    const int second = input.Peek();
    const int low = second == Traits::eof() ? -1 : HexValue(second);
    if (low < 0) {
      // The hex digit is plain data too.
      writer.Put('=');
      writer.Put(static_cast<char>(first));
      continue;
    }
    input.Get();
    const char decoded = static_cast<char>(high * 16 + low);
    if (!drop_cr || decoded != '\r') writer.Put(decoded);
  }
}

}  // namespace

void EncodeQuotedPrintable(std::istream& input, std::ostream& output, const char* /*file_name*/) {
  if (!input.good() || !output.good()) return;
  ByteReader reader(input);
  ByteWriter writer(output);
  int column = 0;
  int held = 0;  // a blank waits to see whether a line end follows it
  for (int c = reader.Get(); c != Traits::eof() && output; c = reader.Get()) {
    if (c != '\n' && column > kLastColumn) {
      if (held != 0) writer.Put(static_cast<char>(held));
      held = 0;
      writer.Write("=\r\n", 3);
      column = 0;
    }
    if (c == '\n') {
      // A blank at the end of a line would be lost in transport: encode it.
      if (held != 0) PutEncoded(writer, held);
      held = 0;
      writer.Write("\r\n", 2);
      column = 0;
      continue;
    }
    if (held != 0) {
      writer.Put(static_cast<char>(held));
      held = 0;
      ++column;
    }
    if (IsLiteral(c)) {
      writer.Put(static_cast<char>(c));
      ++column;
    } else if (IsBlank(c)) {
      held = c;
    } else {
      PutEncoded(writer, c);
      column += 3;
    }
  }
  if (held != 0) PutEncoded(writer, held);
}

void DecodeQuotedPrintable(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  ByteReader reader(input);
  DecodeQuotedPrintableFrom(reader, output);
}

namespace {

// One line's bytes, read as ByteReader reads a stream.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) {}
  int Get() { return at_ < line_.size() ? static_cast<unsigned char>(line_[at_++]) : Traits::eof(); }
  int Peek() const { return at_ < line_.size() ? static_cast<unsigned char>(line_[at_]) : Traits::eof(); }

 private:
  std::string_view line_;
  size_t at_ = 0;
};

}  // namespace

void DecodeQuotedPrintableWithoutCr(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  ByteReader reader(input);
  DecodeQuotedPrintableFrom<true>(reader, output);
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
    LineReader one(line);
    DecodeQuotedPrintableFrom(one, output);
  }
}
