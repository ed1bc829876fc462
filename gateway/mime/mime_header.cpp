// The tokens, comments and parameters of header field values, and the
// uuencode "begin" line.
#include "gateway/mime/mime_header.h"

#include <algorithm>
#include <map>

#include "gateway/core/strings.h"
#include "gateway/mime/mime_filename.h"

#include "bases/modules/readings.h"

namespace {

bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// string_view, not strchr: a NUL byte in a value is an ordinary atom byte.
bool IsOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

bool IsAtomStop(char c) { return IsOneOf(c, "\"[(<>,;:@ \t\r\n"); }

// Reads a delimited word (quoted string or domain literal) starting after its
// opening character; it ends at the closing character (consumed) or before a
// CR or LF. A backslash takes the next character literally.
std::string ReadDelimited(std::string_view value, size_t& i, char closing) {
  std::string text;
  while (i < value.size() && value[i] != closing && value[i] != '\r' && value[i] != '\n') {
    if (value[i] == '\\') {
      if (i + 1 < value.size()) text += value[i + 1];
      i += 2;
      continue;
    }
    text += value[i++];
  }
  if (i < value.size() && value[i] == closing) ++i;
  return text;
}

std::string ReadComment(std::string_view value, size_t& i) {
  std::string text;
  int depth = 1;
  ++i;  // the opening parenthesis
  while (i < value.size() && depth > 0) {
    const char c = value[i];
    if (c == '\\') {
      if (i + 1 < value.size()) text += value[i + 1];
      i += 2;
      continue;
    }
    ++i;
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else {
      text += c;
    }
  }
  return text;
}

std::string ReadAtom(std::string_view value, size_t& i) {
  std::string text;
  while (i < value.size() && !IsAtomStop(value[i])) {
    if (value[i] == '\\') {
      if (i + 1 < value.size()) text += value[i + 1];
      i += 2;
      continue;
    }
    text += value[i++];
  }
  return text;
}

struct ParameterName {
  std::string_view prefix;
  const char* key;
};

// Tested in this order against a parameter word, case-insensitively.
constexpr ParameterName kParameterNames[] = {
    {"name=", "name"},
    {"filename=", "name"},
    {"charset=", "charset"},
    {"boundary=", "boundary"},
};

// Whitespace-separated words of a line.
std::vector<std::string_view> SplitWords(std::string_view line, size_t max_words) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (words.size() < max_words) {
    while (i < line.size() && IsBlankChar(line[i])) ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    while (i < line.size() && !IsBlankChar(line[i])) ++i;
    words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The token starting at i; i moves past it. The parsers below take tokens one
// at a time: a long value of one-character tokens would otherwise be held as
// a vector many times the size of the value.
HeaderToken NextHeaderToken(std::string_view value, size_t& i) {
  const char c = value[i];
  if (IsBlankChar(c)) {
    ++i;
    return {HeaderTokenKind::kBlank, std::string(1, c)};
  }
  if (c == '(') return {HeaderTokenKind::kComment, ReadComment(value, i)};
  if (c == '"') {
    ++i;
    return {HeaderTokenKind::kWord, ReadDelimited(value, i, '"')};
  }
  if (c == '[') {
    ++i;
    return {HeaderTokenKind::kWord, ReadDelimited(value, i, ']')};
  }
  if (c == ';') {
    ++i;
    return {HeaderTokenKind::kSemicolon, ";"};
  }
  if (IsOneOf(c, ",:<>@")) {
    ++i;
    return {HeaderTokenKind::kSpecial, std::string(1, c)};
  }
  return {HeaderTokenKind::kWord, ReadAtom(value, i)};
}

}  // namespace

std::vector<HeaderToken> TokenizeHeaderValue(std::string_view value) {
  std::vector<HeaderToken> tokens;
  size_t i = 0;
  while (i < value.size()) tokens.push_back(NextHeaderToken(value, i));
  tokens.push_back({HeaderTokenKind::kEnd, std::string()});
  return tokens;
}

std::string StripHeaderComments(std::string_view line) {
  std::string result;
  result.reserve(line.size());
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // A quoted string keeps its parentheses: "(" is a boundary character.
      result += c;
      if (c == '\\' && i + 1 < line.size()) {
        result += line[++i];
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return std::string(line);
      --depth;
    } else if (depth == 0) {
      result += c;
      quoted = c == '"';
    }
  }
  if (depth != 0) return std::string(line);
  return result;
}

namespace {

// A file name as a mail client shows it (encoded words decoded), made safe
// for filters, templates and log lines: a decoded name may hold line ends.
std::string FileName(const std::string& text) { return ReplaceControlCharacters(DecodeEncodedWords(text)); }

// The parameters read also in their RFC 2231 form ("filename*0*="), and the
// key each is stored under.
const char* ExtendedKey(const std::string& base) {
  if (base == "name" || base == "filename") return "name";
  if (base == "boundary") return "boundary";
  return nullptr;
}

// The RFC 2231 sections of the file name and boundary parameters of one
// header value.
struct ExtendedNames {
  std::map<std::string, ExtendedParameter> by_base;
  // A section whose value is the next word ("filename*0*=" "value").
  ExtendedParameter* pending = nullptr;
  int pending_section = 0;
  bool pending_extended = false;
};

// Reads a parameter word of the RFC 2231 form; false when it is not one of
// the parameters read in that form.
bool TakeExtendedName(const std::string& word, ExtendedNames& names) {
  const size_t equals = word.find('=');
  if (equals == std::string::npos) return false;
  std::string base;
  int section = 0;
  bool extended = false;
  if (!SplitExtendedAttribute(std::string_view(word).substr(0, equals), base, section, extended)) return false;
  if (ExtendedKey(base) == nullptr) return false;
  ExtendedParameter& parameter = names.by_base[base];
  if (equals + 1 < word.size()) {
    parameter.Add(section, extended, word.substr(equals + 1));
  } else {
    names.pending = &parameter;
    names.pending_section = section;
    names.pending_extended = extended;
  }
  return true;
}

// Parameters are read as mail clients read them: a parameter that is out
// of place (a word without "=", a second word after a value) is skipped up
// to the next ";" instead of ending the value, so that no parameter a client
// sees behind it, a boundary or a file name, is missed here.
void ParseParameterTokens(std::string_view value, const std::string& main_key, MimeParameters& parameters,
                          ExtendedNames& names) {
  auto store = [&parameters](const std::string& key, const std::string& text) {
    parameters.emplace_hint(parameters.upper_bound(key), key, key == "name" ? FileName(text) : text);
  };
  enum { kMainValue, kAfterMain, kParameter, kAfterAttribute, kAfterName, kAfterValue, kSkip } state = kMainValue;
  const char* pending_key = nullptr;
  // A parameter name read without its "=": mail clients accept blanks on
  // either side of the "=", so a boundary or file name given as
  // "boundary = x" must be seen as the client sees it.
  std::string attribute;
  // The parameter word ended at its "=", its value is still to come.
  bool awaiting_value = false;
  auto take_parameter = [&](const std::string& word) {
    pending_key = nullptr;
    names.pending = nullptr;
    if (!TakeExtendedName(word, names)) {
      for (const ParameterName& row : kParameterNames) {
        if (!StartsWithNoCase(word, row.prefix)) continue;
        if (word.size() > row.prefix.size()) {
          store(row.key, word.substr(row.prefix.size()));
        } else {
          pending_key = row.key;
        }
      }
    }
    awaiting_value = word.back() == '=';
    state = kAfterName;
  };
  // The end of the value ends the parse in every state.
  for (size_t i = 0; i < value.size();) {
    const HeaderToken token = NextHeaderToken(value, i);
    const HeaderTokenKind kind = token.kind;
    if (kind == HeaderTokenKind::kComment) continue;
    if (kind == HeaderTokenKind::kSemicolon) {
      // Also with no main value: the parameters of "; name=x" count. A
      // parameter name without "=" before it is skipped.
      state = kParameter;
      continue;
    }
    // Blanks keep the state, except a blank right after a whole
    // "name=value" word, which ends that parameter.
    if (kind == HeaderTokenKind::kBlank) {
      if (state == kAfterName && !awaiting_value) state = kSkip;
      continue;
    }
    switch (state) {
      case kMainValue:
        if (kind != HeaderTokenKind::kWord) {
          state = kSkip;
          break;
        }
        store(main_key, token.text);
        state = kAfterMain;
        break;
      case kParameter:
        if (kind != HeaderTokenKind::kWord) {
          state = kSkip;
          break;
        }
        if (token.text.find('=') == std::string::npos) {
          attribute = token.text;
          state = kAfterAttribute;
          break;
        }
        take_parameter(token.text);
        break;
      case kAfterAttribute:
        // The "=" after the name, alone or starting the value ("=x").
        if (kind != HeaderTokenKind::kWord || !token.text.starts_with('=')) {
          state = kSkip;
          break;
        }
        take_parameter(attribute + token.text);
        break;
      case kAfterName:
        if (kind != HeaderTokenKind::kWord) {
          state = kSkip;
          break;
        }
        if (pending_key != nullptr) store(pending_key, token.text);
        if (names.pending != nullptr) {
          names.pending->Add(names.pending_section, names.pending_extended, token.text);
          names.pending = nullptr;
        }
        awaiting_value = false;
        state = kAfterValue;
        break;
      case kAfterMain:
      case kAfterValue:
      case kSkip:
        state = kSkip;
        break;
    }
  }
}

}  // namespace

void ParseHeaderParameters(std::string_view value, const std::string& main_key, MimeParameters& parameters) {
  ExtendedNames names;
  ParseParameterTokens(value, main_key, parameters, names);
  // What was read of the RFC 2231 sections counts, also when the parse
  // stopped early. Such a name comes first: a client that reads both forms
  // shows it rather than the plain one.
  for (const auto& [base, parameter] : names.by_base) {
    const std::string key = ExtendedKey(base);
    if (parameter.empty()) continue;
    const std::string text = key == "name" ? ReplaceControlCharacters(parameter.Value()) : parameter.Value();
    parameters.emplace_hint(parameters.lower_bound(key), key, text);
  }
}

void ParseTransferEncoding(std::string_view value, MimeParameters& parameters) {
  for (size_t i = 0; i < value.size();) {
    const HeaderToken token = NextHeaderToken(value, i);
    if (token.kind != HeaderTokenKind::kWord) continue;
    parameters.emplace_hint(parameters.upper_bound("encoding"), "encoding", token.text);
    return;
  }
}

bool ParseUuencodeHeader(std::string_view line, MimeParameters& parameters) {
  const std::vector<std::string_view> words = SplitWords(line, 3);
  if (words.size() < 2 || words[0].size() != 5 || !StartsWithNoCase(words[0], "begin")) return false;
  // A mode without a file name still starts a block: decoders take it so.
  const bool has_mode = words[1][0] >= '0' && words[1][0] <= '7';
  const std::string_view file_name = has_mode ? (words.size() < 3 ? std::string_view() : words[2]) : words[1];
  parameters.emplace_hint(parameters.upper_bound("name"), "name", ReplaceControlCharacters(file_name));
  parameters.emplace_hint(parameters.upper_bound("encoding"), "encoding", "x-uue");
  return true;
}

bool HoldsEncodedWord(std::string_view text) {
  const size_t start = text.find("=?");
  return start != std::string_view::npos && text.find("?=", start + 2) != std::string_view::npos;
}

bool TypeHoldsEncodedWord(std::string_view value) {
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (depth > 0) {
      if (c == '\\') {
        ++i;
      } else {
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      }
      continue;
    }
    if (quoted) {
      if (c == '\\') ++i;
      quoted = c != '"';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(') {
      depth = 1;
      continue;
    } else if (c == ';') {
      return false;
    }
    if (c == '=' && i + 1 < value.size() && value[i + 1] == '?') return HoldsEncodedWord(value.substr(i));
  }
  return false;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ToLowerChar(text[i]) != ToLowerChar(prefix[i])) return false;
  }
  return true;
}

size_t HeaderFieldColon(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] >= '!' && line[i] <= '~' && line[i] != ':') ++i;
  if (i == 0) return std::string_view::npos;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':' ? i : std::string_view::npos;
}

namespace {

// A content field found inside a line, from its name on: inside a quoted
// value (an odd number of quotes behind its name) it ends at the last.
std::string FoundField(std::string_view rest) {
  const size_t text_end = rest.find_last_not_of("\r\n") + 1;
  const size_t last_quote = rest.rfind('"');
  if (last_quote == std::string_view::npos || std::count(rest.begin(), rest.end(), '"') % 2 == 0) {
    return std::string(rest);
  }
  return std::string(rest.substr(0, last_quote)).append(rest.substr(text_end));
}

}  // namespace

std::vector<std::string> ContentFieldsInside(std::string_view line) {
  static constexpr std::string_view kNames[] = READING_FOUND_FIELD_NAMES;
  std::vector<std::string> fields;
  // Every "content-" starts with a C: the next of each case is searched for
  // once, past the one looked at, so the search costs two memchr.
  size_t lower = line.find('c', 1);
  size_t upper = line.find('C', 1);
  while (lower != std::string_view::npos || upper != std::string_view::npos) {
    const size_t c = std::min(lower, upper);
    if (c == lower) {
      lower = line.find('c', c + 1);
    } else {
      upper = line.find('C', c + 1);
    }
    for (const std::string_view name : kNames) {
      if (!StartsWithNoCase(line.substr(c), name)) continue;
      if (IsFieldNamed(line.substr(c), name)) fields.push_back(FoundField(line.substr(c)));
      break;
    }
  }
  return fields;
}

std::string_view HeaderFieldName(std::string_view line) {
  const size_t colon = HeaderFieldColon(line);
  if (colon == std::string_view::npos) return {};
  std::string_view name = line.substr(0, colon);
  while (name.back() == ' ' || name.back() == '\t') name.remove_suffix(1);
  return name;
}

bool IsFieldNamed(std::string_view line, std::string_view name) {
  if (!StartsWithNoCase(line, name)) return false;
  // A name byte behind it would make a longer name; anything else but
  // blanks and the colon, no field.
  const size_t colon = line.find_first_not_of(" \t", name.size());
  return colon != std::string_view::npos && line[colon] == ':';
}

std::string WithoutBlanksBeforeColon(std::string_view line) {
  const size_t colon = HeaderFieldColon(line);
  if (colon == std::string_view::npos) return std::string(line);
  std::string text(HeaderFieldName(line));
  text += line.substr(colon);
  return text;
}

const std::string* FirstMimeParameter(const MimeParameters& parameters, const std::string& key) {
  const auto it = parameters.lower_bound(key);
  if (it == parameters.end() || it->first != key) return nullptr;
  return &it->second;
}
