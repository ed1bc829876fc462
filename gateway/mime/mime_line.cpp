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
  if (StartsWith(text, "begin")) {
    line.marker = MimeLineMarker::kBegin;
  } else if (StartsWith(text, "end")) {
    line.marker = MimeLineMarker::kEnd;
  } else if (text == "\n") {
    line.marker = MimeLineMarker::kEmpty;
  }
  if (line.marker != MimeLineMarker::kNone || !StartsWith(text, "--")) return;
  for (size_t level = levels.size(); level-- > 0;) {
    const MimeBoundaryMarkers& markers = levels[level];
    const std::string* delimiter = nullptr;
    if (!markers.set) continue;
    if (StartsWith(text, markers.closing)) {
      line.marker = MimeLineMarker::kClosingBoundary;
      delimiter = &markers.closing;
    } else if (StartsWith(text, markers.opening)) {
      line.marker = MimeLineMarker::kOpeningBoundary;
      delimiter = &markers.opening;
    } else {
      continue;
    }
    line.level = level;
    // Trailing blanks are gone already: the delimiter and the "\n" alone.
    line.exact = text.size() == delimiter->size() + 1;
    return;
  }
}

// A CR alone inside the line read ends it there: the bytes behind it are
// read again. False when the input cannot go back to them.
bool EndAtLoneCr(std::istream& input, MimeLine& line) {
  const size_t cr = line.text.find('\r');
  if (cr == std::string::npos || cr + 1 == line.text.size()) return false;
  const auto back = static_cast<std::streamoff>(line.text.size() - cr - 1 + (line.at_end ? 0 : 1));
  input.clear();
  if (!input.seekg(-back, std::ios::cur)) return false;
  line.text.resize(cr + 1);
  line.at_end = false;
  return true;
}

}  // namespace

void ReadMimeLine(std::istream& input, bool headers, std::span<const MimeBoundaryMarkers> levels, MimeLine& line,
                  MimeLineEnds ends) {
  line.text.clear();
  line.marker = MimeLineMarker::kNone;
  line.level = 0;
  line.exact = true;
  std::getline(input, line.text, '\n');
  line.at_end = input.eof() || input.fail();
  const bool lone_cr = ends == MimeLineEnds::kAny && EndAtLoneCr(input, line);
  line.raw = line.text;
  if (!line.at_end && !lone_cr) line.raw += '\n';
  // In a header, a line of CRs alone is the empty line that ends it.
  const bool empty = line.text.find_first_not_of('\r') == std::string::npos;
  line.ends_header = headers && !empty && !IsHeaderLine(line.text);
  if (headers && empty) line.text.clear();
  DropTrailingSpace(line.text);
  if (line.at_end) return;
  line.text += '\n';
  FindMarker(levels, line);
}
