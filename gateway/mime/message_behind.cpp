// The search for a message behind a file's start: in its head and, fed in
// blocks, past it, each byte looked at once.
#include "gateway/mime/message_behind.h"

#include <algorithm>

#include "gateway/core/strings.h"
#include "gateway/mime/mime_header.h"

namespace {

// A header looked for past the head begins with a content field's name.
constexpr std::string_view kContentPrefix = "content-";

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

// Where each line of a block of bytes ends (its line end's first byte, or
// the block's end): the next CR and the next LF are each searched for with
// memchr once, past the line end last found, instead of a look at every
// byte of every line.
class LineEnds {
 public:
  explicit LineEnds(std::string_view text) : text_(text), cr_(Find('\r', 0)), lf_(Find('\n', 0)) {}
  // For the line that starts at `at`, at or past the last one asked for.
  size_t From(size_t at) {
    if (cr_ < at) cr_ = Find('\r', at);
    if (lf_ < at) lf_ = Find('\n', at);
    return std::min(cr_, lf_);
  }

 private:
  size_t Find(char c, size_t at) const { return std::min(text_.find(c, at), text_.size()); }

  std::string_view text_;
  size_t cr_;
  size_t lf_;
};

enum class HeaderLine { kEnd, kContinuation, kField, kNoField };

// Whether a Content-Type value (or a line of it) names what readers take
// apart.
bool NamesContainer(std::string_view value) {
  const std::string lower = ToLowerString(value);
  return lower.find("multipart/") != std::string::npos || lower.find("message/") != std::string::npos;
}

// One line of a header block (without its line end) after the lines
// before it: `names` notes a field that names what readers take apart or
// decode, its type folded onto the next lines too.
HeaderLine HeaderLineOf(std::string_view content, HeaderNames& names) {
  if (content.empty()) return HeaderLine::kEnd;
  if (content[0] == ' ' || content[0] == '\t') {
    names.any = names.any || (names.in_type && NamesContainer(content));
    return HeaderLine::kContinuation;
  }
  const size_t colon = HeaderFieldColon(content);
  if (colon == std::string_view::npos) return HeaderLine::kNoField;
  const std::string_view name = HeaderFieldName(content);
  names.in_type = EqualsNoCase(name, "Content-Type");
  names.any = names.any || EqualsNoCase(name, "Content-Transfer-Encoding") ||
              (names.in_type && NamesContainer(content.substr(colon + 1)));
  return HeaderLine::kField;
}

// Whether the header block at the line start `at` is fields and
// continuations to its empty line and names what readers take apart or
// decode; *stop: where the lines that fail end (every line start before it
// fails too, so the search does not look at them again).
bool HeaderBlockAt(std::string_view text, size_t at, size_t* stop) {
  HeaderNames names;
  for (size_t line = at;; line = NextLine(text, LineEnd(text, line))) {
    *stop = line;
    if (line >= text.size()) return false;
    switch (HeaderLineOf(text.substr(line, LineEnd(text, line) - line), names)) {
      case HeaderLine::kEnd:
        return names.any;
      case HeaderLine::kContinuation:
        if (line == at) return false;
        break;
      case HeaderLine::kField:
        break;
      case HeaderLine::kNoField:
        return false;
    }
  }
}

// Where the first line's content field begins behind bytes glued in front
// of its name (FIELD_GLUED: a byte order mark, NBSP, 0xFF, NUL, ^A; no
// name byte, blank or line end among them), or npos. Readers that strip
// them read the file from there as a message.
size_t GluedFirstField(std::string_view head) {
  static constexpr std::string_view kNames[] = READING_FOUND_FIELD_NAMES;
  for (size_t glued = 1; glued <= std::min<size_t>(READING_GLUED_MAX, head.size()); ++glued) {
    const auto c = static_cast<unsigned char>(head[glued - 1]);
    if ((c > ' ' && c < 127) || c == ' ' || c == '\t' || c == '\r' || c == '\n') return std::string_view::npos;
    for (const std::string_view name : kNames) {
      if (IsFieldNamed(head.substr(glued), name)) return glued;
    }
  }
  return std::string_view::npos;
}

}  // namespace

size_t MessageBehindStart(std::string_view head) {
  if (const size_t glued = GluedFirstField(head); glued != std::string_view::npos) return glued;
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

bool MessageBehindSearch::Decided() const {
  return head_done_ && (head_start_ != std::string_view::npos || found_ != std::string_view::npos || bounded_);
}

void MessageBehindSearch::TakeHead(std::string_view bytes) {
  if (head_done_) return;
  head_.append(bytes.substr(0, kMessageBehindSearch - head_.size()));
  if (head_.size() < kMessageBehindSearch) return;
  head_start_ = MessageBehindStart(head_);
  head_done_ = true;
  head_ = std::string();
}

bool MessageBehindSearch::Add(std::string_view bytes) {
  if (Decided()) return false;
  TakeHead(bytes);
  LineEnds ends(bytes);
  for (size_t at = 0; at < bytes.size() && found_ == std::string_view::npos && !bounded_;) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[at] == '\n') {
        ++at;
        line_start_ = offset_ + at;
        continue;
      }
    }
    const size_t end = ends.From(at);
    TakeLineBytes(bytes.substr(at, end - at));
    if (end == bytes.size()) break;
    after_cr_ = bytes[end] == '\r';
    at = end + 1;
    EndLine();
    line_start_ = offset_ + at;
  }
  offset_ += bytes.size();
  return !Decided();
}

void MessageBehindSearch::TakeLineBytes(std::string_view bytes) {
  if (first_line_ || passed_ || bytes.empty()) return;
  if (!whole_) {
    // A line that may begin a header begins with a content field's first
    // byte: any other is passed over at once, with no byte of it kept.
    if (line_.empty() && !in_header_ && ToLowerChar(bytes[0]) != kContentPrefix[0]) {
      passed_ = true;
      return;
    }
    // The first bytes tell a line that may begin a header; of any other
    // line no more is kept.
    const size_t taken = std::min(bytes.size(), kContentPrefix.size() - std::min(line_.size(), kContentPrefix.size()));
    line_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    whole_ = in_header_ || StartsWithNoCase(line_, kContentPrefix);
    if (!whole_) return;
  }
  if ((in_header_ ? header_bytes_ : 0) + line_.size() + bytes.size() > kMessageBehindHeaderBound) {
    bounded_ = true;
    return;
  }
  line_.append(bytes);
}

void MessageBehindSearch::EndLine() {
  if (first_line_) {
    first_line_ = false;
    return;
  }
  if (in_header_) {
    switch (HeaderLineOf(line_, names_)) {
      case HeaderLine::kEnd:
        in_header_ = false;
        if (names_.any) found_ = header_start_;
        break;
      case HeaderLine::kContinuation:
      case HeaderLine::kField:
        header_bytes_ += line_.size() + 2;
        break;
      case HeaderLine::kNoField:
        // No field begins no header either.
        in_header_ = false;
        break;
    }
  } else {
    StartHeader();
  }
  line_.clear();
  whole_ = false;
  passed_ = false;
}

void MessageBehindSearch::StartHeader() {
  if (!StartsWithNoCase(line_, kContentPrefix)) return;
  names_ = HeaderNames();
  header_start_ = line_start_;
  header_bytes_ = line_.size() + 2;
  in_header_ = HeaderLineOf(line_, names_) == HeaderLine::kField;
}

size_t MessageBehindSearch::Finish() {
  if (!head_done_) {
    head_start_ = MessageBehindStart(head_);
    head_done_ = true;
  }
  return head_start_ != std::string_view::npos ? head_start_ : found_;
}
