// Quoted-printable as other mail readers decode it, where they part from
// Python's email package: each "=" that starts no escape and no soft break,
// a blank or a NUL before a line end, a CR alone, a decoded CR. The readings
// below were taken from the readers themselves (maildrop's reformime,
// ripmime, mblaze's mshow), run on such bodies. Each reads a body line by
// line: no escape and no soft break reaches past the LF of its line.
#include <string>
#include <string_view>

#include "gateway/mime/hex_value.h"
#include "gateway/mime/mime_codecs.h"
#include "gateway/mime/stream_bytes.h"

namespace {

using Traits = std::istream::traits_type;

// Hands each line of the input, with its LF when one ends it, to decode_line.
template <class DecodeLine>
void DecodeLines(std::istream& input, std::ostream& output, DecodeLine decode_line) {
  if (!input.good() || !output.good()) return;
  ByteWriter writer(output);
  std::string line;
  while (writer.ok() && std::getline(input, line)) {
    if (!input.eof()) line += '\n';
    decode_line(std::string_view(line), writer);
  }
}

bool IsEscape(std::string_view line, size_t at) {
  return at + 2 < line.size() && HexValue(line[at + 1]) >= 0 && HexValue(line[at + 2]) >= 0;
}

char Unescape(std::string_view line, size_t at) {
  return static_cast<char>(HexValue(line[at + 1]) * 16 + HexValue(line[at + 2]));
}

// reformime: an "=" that starts no escape goes, and so does a hex digit
// behind it; one before a blank, a control blank, a CR or a NUL ends the
// line there (its line end goes too, a soft break), as does a NUL behind
// "=" and a digit.
void DropInvalidLine(std::string_view line, ByteWriter& output) {
  const auto ends_line = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\0';
  };
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '=') {
      output.Put(line[i++]);
      continue;
    }
    if (i + 1 == line.size() || ends_line(line[i + 1])) return;
    if (HexValue(line[i + 1]) < 0) {
      ++i;
      continue;
    }
    if (IsEscape(line, i)) {
      output.Put(Unescape(line, i));
      i += 3;
      continue;
    }
    if (i + 2 == line.size() || line[i + 2] == '\0') return;
    i += 2;
  }
}

// ripmime: a NUL reads as a blank; "=", blanks and a line end (LF, CR LF, a
// CR alone or two CRs) is a soft break, and so are "=" and blanks at the end
// of the input; any other "=" that starts no escape is data.
void LooseLine(std::string_view line, ByteWriter& output) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\0'; };
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '=') {
      output.Put(line[i] == '\0' ? ' ' : line[i]);
      ++i;
      continue;
    }
    size_t after = i + 1;
    while (after < line.size() && blank(line[after])) ++after;
    if (after == line.size() || line[after] == '\n') return;
    if (line[after] == '\r') {
      i = after + 1;
      if (i < line.size() && (line[i] == '\r' || line[i] == '\n')) ++i;
      continue;
    }
    if (after == i + 1 && IsEscape(line, i)) {
      output.Put(Unescape(line, i));
      i += 3;
      continue;
    }
    output.Put('=');
    ++i;
  }
}

// mshow: an "=" that starts no escape and no soft break (LF or CR LF) is
// data with the two bytes behind it, whatever they are. At the end of the
// input a last "=" goes, and so does an "=" behind "=".
void TripletLine(std::string_view line, ByteWriter& output) {
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '=') {
      output.Put(line[i++]);
      continue;
    }
    const size_t behind = line.size() - i - 1;
    if (behind >= 1 && line[i + 1] == '\n') {
      i += 2;
    } else if (behind >= 2 && line[i + 1] == '\r' && line[i + 2] == '\n') {
      i += 3;
    } else if (IsEscape(line, i)) {
      output.Put(Unescape(line, i));
      i += 3;
    } else if (behind == 0) {
      return;
    } else if (behind == 1) {
      output.Put('=');
      if (line[i + 1] != '=') output.Put(line[i + 1]);
      return;
    } else {
      output.Write(line.data() + i, 3);
      i += 3;
    }
  }
}

bool IsBlank(int c) { return c == ' ' || c == '\t'; }

}  // namespace

void DecodeQuotedPrintableDropping(std::istream& input, std::ostream& output) {
  DecodeLines(input, output, DropInvalidLine);
}

void DecodeQuotedPrintableLoose(std::istream& input, std::ostream& output) { DecodeLines(input, output, LooseLine); }

void DecodeQuotedPrintableTriplets(std::istream& input, std::ostream& output) {
  DecodeLines(input, output, TripletLine);
}

// Every reading agrees with Python's where the body holds none of what they
// read apart: a blank or TAB before a line end or at the end (the stripped
// reading), a NUL, a CR that no LF follows, an "=" followed by anything but
// two hex digits, LF or CR LF (or nothing), and "=0D" (whose CR one reader
// drops).
bool QuotedPrintableReadingsDiffer(std::istream& input) {
  if (!input.good()) return false;
  ByteReader reader(input);
  bool blank = false;  // the last byte was a blank or a TAB
  for (int c = reader.Get(); c != Traits::eof(); c = reader.Get()) {
    if (c == '\0') return true;
    if (c == '\r') {
      if (reader.Peek() != '\n' || blank) return true;
      blank = false;
      continue;
    }
    if (c == '\n' && blank) return true;
    blank = IsBlank(c);
    if (c != '=') continue;
    const int first = reader.Get();
    if (first == Traits::eof() || first == '\n') continue;
    const int second = reader.Get();
    if (first == '\r') {
      if (second != '\n') return true;
      continue;
    }
    if (HexValue(first) < 0 || second == Traits::eof() || HexValue(second) < 0) return true;
    if (HexValue(first) * 16 + HexValue(second) == '\r') return true;
  }
  return blank;
}
