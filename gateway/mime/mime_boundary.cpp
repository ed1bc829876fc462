// The boundary parameter as each kind of reader reads it from the raw
// Content-Type fields, and whether the readings agree.
#include "gateway/mime/mime_boundary.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "gateway/core/strings.h"
#include "gateway/mime/mime_filename.h"
#include "gateway/mime/mime_header.h"

namespace {

// The blanks readers strip around parameter names and values, and at the end
// of a boundary.
bool IsReaderBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || (c >= '\x1c' && c <= '\x1f');
}

std::string_view StripEnd(std::string_view text) {
  while (!text.empty() && IsReaderBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view Strip(std::string_view text) {
  while (!text.empty() && IsReaderBlank(text.front())) text.remove_prefix(1);
  return StripEnd(text);
}

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The characters of a boundary that readers read alike: RFC 2046's
// "bchars" (a blank not at its end), and in a quoted value (or decoded from
// RFC 2231 sections) the rest of printable ASCII, which real mail writes
// ("==_123@host.example==_") and every reader takes as written; never a
// control character, a quote or a backslash (escapes readers undo
// differently) or an 8-bit byte. An unquoted value holds plain characters
// only (PlainReading).
bool IsBoundaryChar(char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; }

// The characters every reader takes for one unquoted value: no blank, no
// comment, no character that ends a token for some readers and not others.
bool IsPlainValueChar(char c, bool extended) {
  return IsAlnum(c) || std::string_view("'+_-./=?").find(c) != std::string_view::npos || (extended && c == '%');
}

// The pieces of a parameter list as the simplest readers cut it: at every
// ";" outside a quoted string, where a quote escaped by a backslash does not
// count (comments are not known there).
std::vector<std::string_view> SplitPieces(std::string_view value) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = value.find(';', start);
    while (end != std::string_view::npos && end > start) {
      const std::string_view before = value.substr(start, end - start);
      size_t quotes = 0;
      for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == '"' && (i == 0 || before[i - 1] != '\\')) ++quotes;
      }
      if (quotes % 2 == 0) break;
      end = value.find(';', end + 1);
    }
    if (end == std::string_view::npos) {
      pieces.push_back(value.substr(start));
      return pieces;
    }
    pieces.push_back(value.substr(start, end - start));
    start = end + 1;
  }
}

// True when text is nothing but comments and blanks: balanced parentheses,
// no quote or backslash inside (readers that know no comments would split
// or unescape there).
bool IsCommentsOnly(std::string_view text) {
  int depth = 0;
  for (const char c : text) {
    if (c == '"' || c == '\\') return false;
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return false;
    } else if (depth == 0 && !IsReaderBlank(c)) {
      return false;
    }
  }
  return depth == 0;
}

// The value of one boundary parameter as written, when every reader reads it
// alike: a quoted string without quotes or backslashes inside, or a run of
// plain characters; nothing else. A plain value may be followed by a comment
// (RFC 2045 allows them): readers that know comments drop it, and readers
// that do not take a boundary that begins with the value and has more text
// behind it, whose delimiter lines the parser finds as inexact ones.
std::optional<std::string> PlainReading(std::string_view raw, bool extended) {
  const size_t comment = raw.find('(');
  if (!extended && comment != std::string_view::npos && comment > 0 && raw.front() != '"' &&
      IsCommentsOnly(raw.substr(comment))) {
    raw = StripEnd(raw.substr(0, comment));
  }
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    if (inner.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
    return std::string(inner);
  }
  if (raw.empty() || !std::all_of(raw.begin(), raw.end(), [&](char c) { return IsPlainValueChar(c, extended); })) {
    return std::nullopt;
  }
  return std::string(raw);
}

// True when the value reads the same in charset as in ASCII, so that
// readers that convert it and readers that take its bytes agree: what
// matters is the text, not the name of its charset (mutt names US-ASCII by
// its registered name "ANSI_X3.4-1968"). A charset that changes ASCII text
// (UTF-16, UTF-7, EBCDIC) or that the system does not know is no sure
// reading.
bool ReadsAsAscii(std::string_view value, std::string_view charset) {
  const std::string lower = ToLowerString(charset);
  std::string name = lower;
  std::replace(name.begin(), name.end(), '_', '-');
  // The registered names of US-ASCII (not all known to the system's
  // converter in this spelling) and UTF-8.
  constexpr std::string_view kAscii[] = {
      "",          "ascii", "us-ascii", "ansi-x3.4-1968", "ansi-x3.4-1986", "iso-ir-6", "iso-646.irv:1991",
      "iso646-us", "us",    "ibm367",   "cp367",          "csascii",        "utf-8",    "utf8"};
  if (std::find(std::begin(kAscii), std::end(kAscii), name) != std::end(kAscii)) return true;
  const std::optional<std::string> converted = ConvertToUtf8(value, lower);
  return converted && *converted == value;
}

struct Section {
  int number;  // -1 for the one unnumbered section ("boundary*")
  std::string value;
  bool encoded;
};

// The RFC 2231 sections of one field joined as readers join them: in number
// order, percent escapes decoded in the encoded ones, and the charset and
// language cut from the front when any section is encoded. Sections that
// readers could join differently (a gap, a number twice, an unnumbered one
// beside numbered ones, a charset that changes ASCII) read as nothing sure.
std::optional<std::string> JoinSections(std::vector<Section> sections) {
  std::sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) { return a.number < b.number; });
  const bool unnumbered = sections.size() == 1 && sections.front().number == -1;
  for (size_t i = 0; i < sections.size() && !unnumbered; ++i) {
    if (sections[i].number != static_cast<int>(i)) return std::nullopt;
  }
  std::string joined;
  bool encoded = false;
  for (const Section& section : sections) {
    joined += section.encoded ? UnescapeHex(section.value, '%', false) : section.value;
    encoded = encoded || section.encoded;
  }
  if (!encoded) return joined;
  const size_t first = joined.find('\'');
  const size_t second = first == std::string::npos ? std::string::npos : joined.find('\'', first + 1);
  if (second == std::string::npos) return joined;
  const std::string value = joined.substr(second + 1);
  if (!ReadsAsAscii(value, std::string_view(joined).substr(0, first))) return std::nullopt;
  return value;
}

// The boundary readings of one field: each plain "boundary" parameter, then
// the joined RFC 2231 sections (readers that know both forms take the plain
// one first). False when a boundary parameter of the field cannot be read
// for sure.
bool FieldReadings(std::string_view value, std::vector<std::string>& readings) {
  std::vector<std::string_view> pieces = SplitPieces(value);
  std::vector<Section> sections;
  constexpr std::string_view kName = "boundary";
  // The first piece is the type.
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const size_t equals = piece.find('=');
    const std::string name = ToLowerString(Strip(piece.substr(0, equals)));
    if (!name.starts_with(kName)) continue;
    const std::string_view raw =
        equals == std::string_view::npos ? std::string_view() : Strip(piece.substr(equals + 1));
    const std::string_view suffix = std::string_view(name).substr(kName.size());
    if (suffix.empty()) {
      const std::optional<std::string> reading = PlainReading(raw, false);
      if (!reading) return false;
      readings.push_back(*reading);
      continue;
    }
    // "boundary*", "boundary*N" or "boundary*N*"; any other name is another
    // parameter for every reader.
    if (suffix[0] != '*') continue;
    const bool unnumbered = suffix == "*";
    const std::string_view number = suffix.substr(1, suffix.size() - (suffix.back() == '*' ? 2 : 1));
    const bool digits = !number.empty() && number.size() <= 3 &&
                        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!unnumbered && !digits) continue;
    const std::optional<std::string> reading = PlainReading(raw, true);
    if (!reading) return false;
    sections.push_back({unnumbered ? -1 : std::stoi(std::string(number)), *reading, suffix.back() == '*'});
  }
  if (sections.empty()) return true;
  const std::optional<std::string> joined = JoinSections(std::move(sections));
  if (!joined) return false;
  readings.push_back(*joined);
  return true;
}

std::string_view WithoutTrailingBlanks(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool IsSureBoundary(const std::vector<std::string>& content_types, const std::string& parsed) {
  const std::string_view boundary = WithoutTrailingBlanks(parsed);
  if (boundary.empty() || !std::all_of(boundary.begin(), boundary.end(), IsBoundaryChar)) return false;
  // Python's email package decodes an encoded word in a quoted boundary,
  // other readers take it as written.
  if (HoldsEncodedWord(boundary)) return false;
  std::vector<std::string> readings;
  for (const std::string& value : content_types) {
    if (!FieldReadings(value, readings)) return false;
  }
  // Readers that take the first Content-Type field only find its first
  // reading; those that read every field find the others. All are one text.
  if (readings.empty()) return false;
  return std::all_of(readings.begin(), readings.end(),
                     [&](const std::string& reading) { return StripEnd(reading) == boundary; });
}
