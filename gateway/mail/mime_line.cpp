#include "gateway/mail/mime_line.h"

namespace {

bool IsLineSpace(char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; }

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

// Header lines lose leading control bytes; taken as signed bytes, 128..255 are
// below 32 too. A line that lost any becomes a continuation line.
void DropLeadingControlBytes(std::string& text) {
  size_t skip = 0;
  while (skip < text.size() && static_cast<signed char>(text[skip]) < 32) ++skip;
  if (skip == 0) return;
  text.erase(0, skip);
  if (!text.empty()) text.insert(text.begin(), '\t');
}

void DropTrailingSpace(std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsLineSpace(text[end - 1])) --end;
  if (end == 0) return;  // only line-space bytes: kept as they are
  text.resize(end);
}

MimeLineMarker FindMarker(const std::string& text, const MimeBoundaryMarkers& markers) {
  if (StartsWith(text, "begin")) return MimeLineMarker::kBegin;
  if (StartsWith(text, "end")) return MimeLineMarker::kEnd;
  if (text == "\n") return MimeLineMarker::kEmpty;
  if (markers.set) {
    if (StartsWith(text, markers.closing)) return MimeLineMarker::kClosingBoundary;
    if (StartsWith(text, markers.opening)) return MimeLineMarker::kOpeningBoundary;
  }
  return MimeLineMarker::kNone;
}

}  // namespace

void ReadMimeLine(std::istream& input, bool headers, const MimeBoundaryMarkers& markers, MimeLine& line) {
  line.text.clear();
  line.marker = MimeLineMarker::kNone;
  std::getline(input, line.text, '\n');
  line.at_end = input.eof() || input.fail();
  if (headers) DropLeadingControlBytes(line.text);
  DropTrailingSpace(line.text);
  if (line.at_end) return;
  line.text += '\n';
  line.marker = FindMarker(line.text, markers);
}
