#include "gateway/mime/message_behind.h"

#include "gateway/core/strings.h"
#include "gateway/mime/mime_header.h"

namespace {

// Where the line that starts at `at` ends (its line end's first byte).
// A plain loop: find_first_of looks each byte up in the set with a call of
// its own, which made this search cost more than the part's whole check.
size_t LineEnd(std::string_view text, size_t at) {
  while (at < text.size() && text[at] != '\r' && text[at] != '\n') ++at;
  return at;
}

// Where the next line starts behind the line end at `at` (CR LF, LF or a CR
// alone).
size_t NextLine(std::string_view text, size_t at) {
  if (at < text.size() && text[at] == '\r')
    ++at;
  else if (at < text.size() && text[at] == '\n')
    return at + 1;
  if (at < text.size() && text[at] == '\n') ++at;
  return at;
}

// The start of the line that holds text[at], `from` (a line start) or past
// it.
size_t LineStartOf(std::string_view text, size_t at, size_t from) {
  while (at > from && text[at - 1] != '\r' && text[at - 1] != '\n') --at;
  return at;
}

// Whether the header block at the line start `at` is fields and
// continuations to its empty line and names what readers take apart or
// decode; *stop: where the lines that fail end (every line start before it
// fails too, so the search does not look at them again).
bool HeaderBlockAt(std::string_view text, size_t at, size_t* stop) {
  bool names = false;
  for (size_t line = at;; line = NextLine(text, LineEnd(text, line))) {
    *stop = line;
    if (line >= text.size()) return false;
    if (text[line] == '\r' || text[line] == '\n') return names;
    const std::string_view content = text.substr(line, LineEnd(text, line) - line);
    if (content[0] == ' ' || content[0] == '\t') {
      if (line == at) return false;
      continue;
    }
    const size_t colon = HeaderFieldColon(content);
    if (colon == std::string_view::npos) return false;
    const std::string_view name = HeaderFieldName(content);
    if (EqualsNoCase(name, "Content-Transfer-Encoding")) names = true;
    if (EqualsNoCase(name, "Content-Type")) {
      const std::string value = ToLowerString(content.substr(colon + 1));
      names = names || value.find("multipart/") != std::string::npos || value.find("message/") != std::string::npos;
    }
  }
}

}  // namespace

size_t MessageBehindStart(std::string_view head) {
  for (size_t at = NextLine(head, LineEnd(head, 0)); at < head.size();) {
    // A header's first line holds a colon: every line start before the line
    // of the next colon fails (a line without one, an empty line, a
    // continuation), and is passed over without a look at its lines. Most
    // lines of a text have none, and a line without blanks (encoded or
    // machine-made text) was otherwise walked whole as a would-be name.
    const size_t colon = head.find(':', at);
    if (colon == std::string_view::npos) return std::string_view::npos;
    at = LineStartOf(head, colon, at);
    size_t stop = at;
    if (HeaderBlockAt(head, at, &stop)) return at;
    at = stop > at ? stop : NextLine(head, LineEnd(head, at));
  }
  return std::string_view::npos;
}
