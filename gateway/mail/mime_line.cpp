/*
 * Turns the stream into one normalised line per call for the MIME parser. Leading control bytes go
 * first, then trailing space, then one LF is put back. Markers are matched last, because the
 * comparisons rely on that final form.
 */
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
  // A line that lost everything stays empty, so a header line of just "\r" ends up as "\n" and
  // gets kEmpty.
  if (!text.empty()) text.insert(text.begin(), '\t');
}

void DropTrailingSpace(std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsLineSpace(text[end - 1])) --end;
  if (end == 0) return;  // only line-space bytes: kept as they are
  text.resize(end);
}

void FindMarker(std::span<const MimeBoundaryMarkers> levels, MimeLine& line) {
  const std::string& text = line.text;
  // Only the prefix counts here, so "beginning" matches too; HandleBodyLine checks the rest with
  // ParseUuencodeHeader.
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
    // Closing is tested first because it starts with the opening marker: "--b--" would otherwise
    // pass for "--b" with extra characters.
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

}  // namespace

void ReadMimeLine(std::istream& input, bool headers, std::span<const MimeBoundaryMarkers> levels, MimeLine& line) {
  line.text.clear();
  // The parser reuses one MimeLine; a marker left over would make FindMarker skip the boundary
  // test.
  line.marker = MimeLineMarker::kNone;
  line.level = 0;
  line.exact = true;
  std::getline(input, line.text, '\n');
  // Input ending in LF gives one more call, with empty text and at_end set.
  line.at_end = input.eof() || input.fail();
  if (headers) DropLeadingControlBytes(line.text);
  DropTrailingSpace(line.text);
  if (line.at_end) return;
  line.text += '\n';
  FindMarker(levels, line);
}
