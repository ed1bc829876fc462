// yEnc as the readers that decode it read it: under "x-yenc" in the
// encoding field and from a "=ybegin" line in a text. Three readings, which
// part only at a block's odd lines and line ends (the readings' table,
// READING_INLINE_YENC in bases/modules/readings.h).
#include <cstddef>
#include <string>
#include <string_view>

#include "gateway/mime/mime_codecs.h"
#include "gateway/mime/stream_bytes.h"

#include "bases/modules/readings.h"

namespace {

using Traits = std::istream::traits_type;

constexpr std::string_view kBegin = "=ybegin ";
// What is kept of a "=ybegin" line to find "part=" in.
constexpr size_t kBeginKept = READING_YENC_BEGIN_KEPT;

// Moves behind the first "=ybegin " line; false when there is none. With
// `part`, whether that line names a part ("part=" in it: the "=ypart" line
// behind it is its header to uudeview).
bool SkipToBlock(ByteReader& input, bool* part) {
  std::string line;
  do {
    if (!ReadLineStart(input, line, kBeginKept)) return false;
  } while (!line.starts_with(kBegin));
  if (part != nullptr) *part = line.find("part=") != std::string::npos;
  return true;
}

char Decoded(int c, bool escaped) { return static_cast<char>(static_cast<unsigned char>(c) - (escaped ? 106 : 42)); }

// As decoders that take the line ends out first (yEnc's own rules; the
// gateway's first reading): every "=y" line at a line start is a control
// line ("=yend" ends the block, any other is passed over), and an "=" in
// front of a line end escapes nothing.
void DecodeLineEndsFirst(ByteReader& reader, ByteWriter& writer) {
  std::string line;
  bool line_start = true;
  bool escaped = false;
  for (int c = reader.Get(); c != Traits::eof() && writer.ok(); c = reader.Get()) {
    if (c == '\r' || c == '\n') {
      line_start = c == '\n';
      escaped = false;
      continue;
    }
    if (line_start && c == '=' && reader.Peek() == 'y') {
      reader.Get();
      ReadLineStart(reader, line, 3);
      if (line.starts_with("end")) return;
      continue;
    }
    line_start = false;
    if (c == '=' && !escaped) {
      escaped = true;
      continue;
    }
    writer.Put(Decoded(c, escaped));
    escaped = false;
  }
}

// As decoders that read the block as one stream of bytes: an "=" escapes
// whatever byte follows it, a CR or LF too, and a "=ye" line ends the
// block (other "=y" lines are passed over).
void DecodeStream(ByteReader& reader, ByteWriter& writer) {
  bool line_start = true;
  std::string rest;
  for (int c = reader.Get(); c != Traits::eof() && writer.ok(); c = reader.Get()) {
    if (c == '\r' || c == '\n') {
      line_start = c == '\n';
      continue;
    }
    if (line_start && c == '=' && reader.Peek() == 'y') {
      reader.Get();
      if (reader.Peek() == 'e') return;
      ReadLineStart(reader, rest, 0);
      continue;
    }
    line_start = false;
    bool escaped = false;
    if (c == '=') {
      c = reader.Get();
      if (c == Traits::eof()) return;
      escaped = true;
    }
    writer.Put(Decoded(c, escaped));
  }
}

// As uudeview reads the block, a line at a time (a line ends at CR LF, LF
// or a CR alone): a NUL ends a line's data; an "=" that ends a line escapes
// its line end, a LF (one in front of a NUL nothing); only "=yend " ends
// the block; a "=ypart " line right behind a "=ybegin" line that names a
// part is passed over; every other line is data, "=y" lines too. `put`
// takes each byte and says whether to go on. Returns whether the block
// holds what the other readings read otherwise: a NUL, a CR alone, an "="
// in front of a line end, a "=y" line uudeview reads as data.
template <typename Put>
bool ReadAsUudeview(ByteReader& reader, bool part, Put put) {
  constexpr std::string_view kEnd = "=yend ", kPart = "=ypart ";
  bool odd = false;
  bool first = true;    // the line right behind the "=ybegin" line
  bool escape = false;  // an "=" waits for the byte it escapes
  bool cut = false;     // the rest of the line is no data
  bool in_head = true;  // the line's first bytes may still begin a control line
  std::string head;
  const auto data = [&](char byte) {
    if (cut) return true;
    if (byte == '\0') {
      odd = cut = true;
      escape = false;
      return true;
    }
    if (!escape && byte == '=') {
      escape = true;
      return true;
    }
    const bool escaped = escape;
    escape = false;
    return put(Decoded(byte, escaped));
  };
  // The head turned out data.
  const auto flush = [&]() {
    in_head = false;
    odd = odd || head.starts_with("=y");
    for (const char byte : head) {
      if (!data(byte)) return false;
    }
    head.clear();
    return true;
  };
  for (int c = reader.Get();; c = reader.Get()) {
    if (c == Traits::eof() || c == '\r' || c == '\n') {
      if (!flush() || c == Traits::eof()) return odd;
      if (c == '\r' && reader.Peek() == '\n') {
        reader.Get();
      } else if (c == '\r') {
        odd = true;
      }
      if (escape) {
        odd = true;
        if (!put(Decoded('\n', true))) return odd;
      }
      escape = cut = first = false;
      in_head = true;
      continue;
    }
    if (!in_head) {
      if (!data(static_cast<char>(c))) return odd;
      continue;
    }
    head += static_cast<char>(c);
    if (head == kEnd) return odd;
    if (first && part && head == kPart) {
      head.clear();
      in_head = false;
      cut = true;
    } else if (!kEnd.starts_with(head) && !(first && part && kPart.starts_with(head)) && !flush()) {
      return odd;
    }
  }
}

}  // namespace

void DecodeYenc(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  ByteReader reader(input);
  ByteWriter writer(output);
  bool part = false;
  if (!SkipToBlock(reader, &part)) return;
  ReadAsUudeview(reader, part, [&](char byte) {
    writer.Put(byte);
    return writer.ok();
  });
}

void DecodeYencLineEndsFirst(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  ByteReader reader(input);
  ByteWriter writer(output);
  if (SkipToBlock(reader, nullptr)) DecodeLineEndsFirst(reader, writer);
}

void DecodeYencStream(std::istream& input, std::ostream& output) {
  if (!input.good() || !output.good()) return;
  ByteReader reader(input);
  ByteWriter writer(output);
  if (SkipToBlock(reader, nullptr)) DecodeStream(reader, writer);
}

bool YencReadingsDiffer(std::istream& input) {
  if (!input.good()) return false;
  ByteReader reader(input);
  bool part = false;
  return SkipToBlock(reader, &part) && ReadAsUudeview(reader, part, [](char) { return true; });
}

bool IsYencBeginLine(std::string_view line) { return line.starts_with(kBegin); }
