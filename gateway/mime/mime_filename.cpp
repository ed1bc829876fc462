// The decoding of RFC 2047 and RFC 2231 file names to UTF-8.
#include "gateway/mime/mime_filename.h"

#include <iconv.h>

#include <cerrno>
#include <sstream>

#include "gateway/core/strings.h"
#include "gateway/mime/hex_value.h"
#include "gateway/mime/mime_codecs.h"

namespace {}  // namespace

// Turns the raw text of a file name into UTF-8 along two separate paths. For encoded words,
// DecodeEncodedWords scans the text and lets ReadEncodedWord undo the base64 or Q coding of one
// word at a time. For split parameters, SplitExtendedAttribute parses the attribute name,
// ExtendedParameter gathers the sections through Add, and Value joins them. Both paths end in
// CharsetToUtf8, which hands back the input bytes when ConvertToUtf8 gives nothing.
std::string UnescapeHex(std::string_view text, char escape, bool underscore_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == escape && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (c == '_' && underscore_is_blank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

bool IsPassThrough(const std::string& charset) {
  return charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii" || charset == "ascii";
}

// One encoded word starting at text[start] ("=?"); its decoded bytes in
// UTF-8 and the position after it, or false when it is not one.
bool ReadEncodedWord(std::string_view text, size_t start, std::string& decoded, size_t& end) {
  const size_t charset_end = text.find('?', start + 2);
  if (charset_end == std::string_view::npos || charset_end + 2 >= text.size() || text[charset_end + 2] != '?') {
    return false;
  }
  const size_t payload = charset_end + 3;
  // The search starts at the payload, so in "=?utf-8?Q?=41?=" the "?=" formed by the separator and
  // the first escape is not taken for the end.
  const size_t close = text.find("?=", payload);
  if (close == std::string_view::npos) return false;
  std::string_view charset = text.substr(start + 2, charset_end - start - 2);
  // RFC 2231 allows a language after the charset: "UTF-8*en".
  charset = charset.substr(0, charset.find('*'));
  if (charset.empty()) return false;
  const std::string_view encoded = text.substr(payload, close - payload);
  // On false the caller copies only the "=" and scans on from the next character, so a rejected
  // word stays in the text as written.
  if (encoded.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  std::string bytes;
  switch (ToLowerChar(text[charset_end + 1])) {
    case 'b': {
      std::istringstream in{std::string(encoded)};
      std::ostringstream out;
      DecodeBase64(in, out);
      bytes = out.str();
      break;
    }
    case 'q':
      bytes = UnescapeHex(encoded, '=', true);
      break;
    default:
      return false;
  }
  decoded = CharsetToUtf8(bytes, charset);
  end = close + 2;
  return true;
}

}  // namespace

std::string CharsetToUtf8(std::string_view bytes, std::string_view charset) {
  const std::string name = ToLowerString(std::string(charset));
  if (IsPassThrough(name) || bytes.empty()) return std::string(bytes);
  // ConvertToUtf8 gives all or nothing, so the result never mixes converted and raw bytes.
  return ConvertToUtf8(bytes, name).value_or(std::string(bytes));
}

std::optional<std::string> ConvertToUtf8(std::string_view bytes, std::string_view charset) {
  const std::string name(charset);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(bytes);
  // Four output bytes for each input byte plus 16, so 10 bytes get 56. iconv reports an error if
  // that is too little, and the conversion then gives nothing.
  std::string out(in.size() * 4 + 16, '\0');
  char* in_ptr = in.data();
  size_t in_left = in.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  const size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

std::string DecodeEncodedWords(std::string_view text) {
  std::string out;
  size_t i = 0;
  // Blanks seen after an encoded word, held back until it is known whether
  // another encoded word follows them.
  std::string held_blanks;
  bool after_word = false;
  while (i < text.size()) {
    if (text[i] == '=' && i + 1 < text.size() && text[i + 1] == '?') {
      std::string decoded;
      size_t end = 0;
      if (ReadEncodedWord(text, i, decoded, end)) {
        if (!after_word) out += held_blanks;
        held_blanks.clear();
        out += decoded;
        after_word = true;
        i = end;
        continue;
      }
    }
    const char c = text[i++];
    if (after_word && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      held_blanks += c;
      continue;
    }
    // Ordinary text follows, so the blanks after the encoded word were real and go out before it.
    out += held_blanks;
    held_blanks.clear();
    after_word = false;
    out += c;
  }
  out += held_blanks;
  return out;
}

// The outputs may already be changed when this returns false, so use them only after true.
bool SplitExtendedAttribute(std::string_view attribute, std::string& base, int& section, bool& extended) {
  const size_t star = attribute.find('*');
  if (star == std::string_view::npos || star == 0) return false;
  base = ToLowerString(std::string(attribute.substr(0, star)));
  std::string_view rest = attribute.substr(star + 1);
  extended = false;
  if (!rest.empty() && rest.back() == '*') {
    extended = true;
    rest.remove_suffix(1);
  }
  if (rest.empty()) {
    // "name*": one unnumbered section, always extended.
    section = -1;
    extended = true;
    return true;
  }
  // Three digits at most keep the number at 999 or below, so the sum cannot overflow.
  if (rest.size() > 3) return false;
  section = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return false;
    section = section * 10 + (c - '0');
  }
  // "name*01" is not a section number.
  return !(rest.size() > 1 && rest[0] == '0');
}

void ExtendedParameter::Add(int section, bool extended, std::string value) {
  if (section >= kMaxSections) return;
  if (section < 0) section = 0;
  // try_emplace keeps the first value of a repeated section. The unnumbered section shares slot 0
  // with "name*0", so whichever comes first wins.
  sections_.try_emplace(section, Section{extended, std::move(value)});
}

std::string ExtendedParameter::Value() const {
  std::string charset;
  std::string bytes;
  int expected = 0;
  for (const auto& [number, part] : sections_) {
    // The map runs in ascending order: sections 0, 1 and 3 give 0 and 1, and without section 0 the
    // result is empty.
    if (number != expected) break;
    ++expected;
    if (!part.extended) {
      bytes += part.value;
      continue;
    }
    std::string_view value = part.value;
    if (number == 0) {
      // charset'language'value; a value without both quotes is taken whole.
      const size_t first = value.find('\'');
      const size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
      // "utf-8'en'a%20b" sets the charset to "utf-8" and leaves "a%20b", which is unescaped to "a
      // b".
      if (second != std::string_view::npos) {
        charset = std::string(value.substr(0, first));
        value = value.substr(second + 1);
      }
    }
    bytes += UnescapeHex(value, '%', false);
  }
  // Converting after the join keeps a multibyte character whole when its bytes are spread over two
  // sections.
  return CharsetToUtf8(bytes, charset);
}
