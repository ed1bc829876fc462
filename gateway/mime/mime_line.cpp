// The normalised line reader of the MIME parser and the kinds of header
// lines it tells apart.
#include "gateway/mime/mime_line.h"

#include "gateway/mime/mime_header.h"

namespace {

bool IsLineSpace(char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; }

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

void DropTrailingSpace(std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsLineSpace(text[end - 1])) --end;
  if (end == 0) return;  // only line-space bytes: kept as they are
  text.resize(end);
}

// A field (see HeaderFieldColon), a line whose colon has no name before it
// (readers pass it over: it neither ends the header nor counts as a field),
// a continuation (a blank or TAB first) or an mbox "From " line.
bool IsHeaderLine(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == ' ' || text[0] == '\t' || text[0] == ':' || text.starts_with("From ")) return true;
  return HeaderFieldColon(text) != std::string_view::npos;
}

void FindMarker(std::span<const MimeBoundaryMarkers> levels, MimeLine& line) {
  const std::string& text = line.text;
  if (StartsWithNoCase(text, "begin")) {
    line.marker = MimeLineMarker::kBegin;
  } else if (StartsWith(text, "end")) {
    line.marker = MimeLineMarker::kEnd;
  } else if (text == "\n") {
    line.marker = MimeLineMarker::kEmpty;
  }
  if (line.marker != MimeLineMarker::kNone || !StartsWith(text, "--")) return;
  for (size_t level = levels.size(); level-- > 0;) {
    const MimeBoundaryMarkers& markers = levels[level];
    if (!markers.set || !StartsWithNoCase(text, markers.opening)) continue;
    // Trailing blanks are gone already: the delimiter and the "\n" alone.
    const auto alone = [&text](const std::string& delimiter) {
      return text.size() == delimiter.size() + 1 && StartsWith(text, delimiter);
    };
    if (alone(markers.closing) || alone(markers.opening)) {
      line.marker = alone(markers.closing) ? MimeLineMarker::kClosingBoundary : MimeLineMarker::kOpeningBoundary;
      line.level = level;
      return;
    }
    if (!line.lenient_boundary) {
      line.lenient_closing = StartsWithNoCase(text, markers.closing);
      line.lenient_level = level;
    }
    line.lenient_boundary = true;
  }
}

// The bytes of one line into text, without the LF that ends it; with
// MimeLineEnds::kAny a CR alone ends it too (and stays in text). *lf says
// whether an LF ended it. False when the input ended first.
bool ReadLineBytes(std::istream& input, MimeLineEnds ends, std::string& text, bool* lf) {
  *lf = true;
  if (ends == MimeLineEnds::kLf) {
    std::getline(input, text, '\n');
    return !(input.eof() || input.fail());
  }
  // Byte by byte from the buffer: a line ends at the first CR alone, and
  // nothing is read twice.
  std::streambuf* buffer = input.rdbuf();
  using Traits = std::streambuf::traits_type;
  for (int c = buffer->sbumpc(); c != Traits::eof(); c = buffer->sbumpc()) {
    if (c == '\n') return true;
    text += static_cast<char>(c);
    if (c == '\r' && buffer->sgetc() != '\n') {
      *lf = false;
      return true;
    }
  }
  input.setstate(std::ios::eofbit);
  return false;
}

}  // namespace

void ReadMimeLine(std::istream& input, bool headers, std::span<const MimeBoundaryMarkers> levels, MimeLine& line,
                  MimeLineEnds ends) {
  line.text.clear();
  line.marker = MimeLineMarker::kNone;
  line.level = 0;
  line.lenient_boundary = false;
  line.lenient_closing = false;
  line.lenient_level = 0;
  bool lf = true;
  line.at_end = !ReadLineBytes(input, ends, line.text, &lf);
  line.raw = line.text;
  if (!line.at_end && lf) line.raw += '\n';
  // In a header, a line of CRs alone is the empty line that ends it.
  const bool empty = line.text.find_first_not_of('\r') == std::string::npos;
  line.ends_header = headers && !empty && !IsHeaderLine(line.text);
  if (headers && empty) line.text.clear();
  DropTrailingSpace(line.text);
  if (line.at_end) return;
  line.text += '\n';
  FindMarker(levels, line);
}
