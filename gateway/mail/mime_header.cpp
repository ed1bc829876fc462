#include "gateway/mail/mime_header.h"

#include <map>

#include "gateway/core/strings.h"
#include "gateway/mail/mime_filename.h"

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
  for (const char c : line) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return std::string(line);
      --depth;
    } else if (depth == 0) {
      result += c;
    }
  }
  if (depth != 0) return std::string(line);
  return result;
}

namespace {

// The file name parameters, also in their RFC 2231 form ("filename*0*=").
bool IsFileNameAttribute(const std::string& base) { return base == "name" || base == "filename"; }

// The RFC 2231 sections of the file name parameters of one header value.
struct ExtendedNames {
  std::map<std::string, ExtendedParameter> by_base;
  // A section whose value is the next word ("filename*0*=" "value").
  ExtendedParameter* pending = nullptr;
  int pending_section = 0;
  bool pending_extended = false;
};

// Reads a parameter word of the RFC 2231 form; false when it is not one of
// the file name parameters in that form.
bool TakeExtendedName(const std::string& word, ExtendedNames& names) {
  const size_t equals = word.find('=');
  if (equals == std::string::npos) return false;
  std::string base;
  int section = 0;
  bool extended = false;
  if (!SplitExtendedAttribute(std::string_view(word).substr(0, equals), base, section, extended)) return false;
  if (!IsFileNameAttribute(base)) return false;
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

void ParseParameterTokens(std::string_view value, const std::string& main_key, MimeParameters& parameters,
                          ExtendedNames& names) {
  auto store = [&parameters](const std::string& key, const std::string& text) {
    // A file name given as encoded words is seen as a mail client shows it.
    parameters.emplace_hint(parameters.upper_bound(key), key, key == "name" ? DecodeEncodedWords(text) : text);
  };
  enum { kMainValue, kAfterMain, kParameter, kAfterAttribute, kAfterName, kAfterValue } state = kMainValue;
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
    // Blanks and comments keep the state, except a blank right after a
    // whole "name=value" word, which ends the parse.
    if (kind == HeaderTokenKind::kComment) continue;
    if (kind == HeaderTokenKind::kBlank) {
      if (state == kAfterName && !awaiting_value) return;
      continue;
    }
    switch (state) {
      case kMainValue:
        if (kind != HeaderTokenKind::kWord) return;
        store(main_key, token.text);
        state = kAfterMain;
        break;
      case kAfterMain:
      case kAfterValue:
        if (kind != HeaderTokenKind::kSemicolon) return;
        state = kParameter;
        break;
      case kParameter:
        if (kind != HeaderTokenKind::kWord) return;
        if (token.text.find('=') == std::string::npos) {
          attribute = token.text;
          state = kAfterAttribute;
          break;
        }
        take_parameter(token.text);
        break;
      case kAfterAttribute:
        // The "=" after the name, alone or starting the value ("=x"); a
        // parameter without any "=" is skipped as before.
        if (kind == HeaderTokenKind::kSemicolon) {
          state = kParameter;
          break;
        }
        if (kind != HeaderTokenKind::kWord || !token.text.starts_with('=')) return;
        take_parameter(attribute + token.text);
        break;
      case kAfterName:
        if (kind == HeaderTokenKind::kSemicolon) {
          state = kParameter;
          break;
        }
        if (kind != HeaderTokenKind::kWord) return;
        if (pending_key != nullptr) store(pending_key, token.text);
        if (names.pending != nullptr) {
          names.pending->Add(names.pending_section, names.pending_extended, token.text);
          names.pending = nullptr;
        }
        awaiting_value = false;
        state = kAfterValue;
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
    if (!parameter.empty()) parameters.emplace_hint(parameters.lower_bound("name"), "name", parameter.Value());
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
  const bool has_mode = words[1][0] >= '0' && words[1][0] <= '7';
  if (has_mode && words.size() < 3) return false;
  const std::string_view file_name = has_mode ? words[2] : words[1];
  parameters.emplace_hint(parameters.upper_bound("name"), "name", std::string(file_name));
  parameters.emplace_hint(parameters.upper_bound("encoding"), "encoding", "x-uue");
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (ToLowerChar(text[i]) != ToLowerChar(prefix[i])) return false;
  }
  return true;
}

const std::string* FirstMimeParameter(const MimeParameters& parameters, const std::string& key) {
  const auto it = parameters.lower_bound(key);
  if (it == parameters.end() || it->first != key) return nullptr;
  return &it->second;
}
