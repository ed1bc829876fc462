// The parser of base sources: tokens, records and their checks, with the
// line of each error.
#include "tools/basebuild/source.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "engine/core/runtime/checksum.h"

namespace basebuild {
namespace {

// Base text becomes a BaseFile in two passes. read_source splits the text into lines, tokenize
// cuts each into words and key=value fields, and Builder::line stores what they say.
// Builder::finish then lays out the blocks, because name offsets, module numbers and packing are
// settled only after the last line. Helpers throw LineError without a position; the callers that
// know the line turn it into a SourceError.
constexpr uint16_t kNoModule = 0xFFFF;
constexpr size_t kMaxCheck = 255;  // the kind and the second length are bytes

// Record layouts of the check tables (the loader's sizes).
size_t record_size(unsigned table) { return table == 4 ? 34 : 23; }

struct Token {
  std::string key;  // empty for a plain word
  std::string value;
};

class LineError {
 public:
  explicit LineError(std::string text) : text(std::move(text)) {}
  std::string text;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted value: C escapes \\ \" \n \r \t \0 and \xHH.
size_t read_quoted(const std::string& line, size_t at, std::string* out) {
  // The text is appended to out, so ab"c d"e is one word, abc de. The result is the position after
  // the closing quote.
  ++at;  // opening quote
  while (at < line.size() && line[at] != '"') {
    char c = line[at++];
    if (c == '\\') {
      if (at >= line.size()) break;
      const char e = line[at++];
      switch (e) {
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case '0':
          c = '\0';
          break;
        // Exactly two digits are taken, so \x44EF is the byte 0x44 followed by the letters E and
        // F.
        case 'x': {
          const int hi = at < line.size() ? hex_digit(line[at]) : -1;
          const int lo = at + 1 < line.size() ? hex_digit(line[at + 1]) : -1;
          if (hi < 0 || lo < 0) throw LineError("\\x needs two hexadecimal digits");
          c = char(hi * 16 + lo);
          at += 2;
          break;
        }
        case '\\':
        case '"':
          c = e;
          break;
        default:
          throw LineError(std::string("unknown escape \\") + e);
      }
    }
    out->push_back(c);
  }
  if (at >= line.size()) throw LineError("unterminated quote");
  return at + 1;
}

std::vector<Token> tokenize(const std::string& line) {
  std::vector<Token> tokens;
  size_t at = 0;
  while (true) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    // A # starts a comment where a word would begin; inside a word, as in a#b, it is an ordinary
    // character.
    if (at >= line.size() || line[at] == '#') break;
    Token token;
    std::string word;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
      if (line[at] == '"') {
        at = read_quoted(line, at, &word);
      } else if (line[at] == '=' && token.key.empty() && !word.empty()) {
        // The first = after some text ends the key; later ones belong to the value, so a=b=c has
        // key a and value b=c. A word that starts with = stays a plain word.
        token.key = word;
        word.clear();
        ++at;
      } else {
        word.push_back(line[at++]);
      }
    }
    token.value = word;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Reads the whole text as decimal, or as hexadecimal after 0x, and throws unless it is at most
// max. from_chars takes no sign or leading space for an unsigned value and reports overflow, and a
// bare 0x fails since the x is left over.
uint32_t number(const std::string& text, uint32_t max, const char* what) {
  uint32_t value = 0;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
  if (text.empty() || error != std::errc() || end != last || value > max) {
    throw LineError(std::string("bad ") + what + " \"" + text + "\"");
  }
  return value;
}

Bytes hex_bytes(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ':' && c != '-') digits.push_back(c);
  }
  if (digits.size() % 2 != 0) throw LineError("hex bytes need an even number of digits");
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_digit(digits[i]);
    const int lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) throw LineError("bad hex bytes \"" + text + "\"");
    out.push_back(uint8_t(hi * 16 + lo));
  }
  return out;
}

// One "record" line before its name and module are resolved.
struct RecordSource {
  // Kept because errors in a record surface in finish, when line_ already stands at the last line.
  int line = 0;
  unsigned table = 0;
  std::string name;
  std::map<std::string, std::string> fields;
};

// Collects the lines of one source and builds from them in finish. It keeps two orders: the nth
// name in module_names_[t] belongs to the nth object in modules_[t], and names_ holds each name
// once, in order of first use. line needs at least one token, and at_line must be called before it
// so that records keep the right line.
class Builder {
 public:
  Builder(const std::string& name, const ModuleLoader& load) : source_name_(name), load_(load) {}

  void line(const std::vector<Token>& tokens) {
    const std::string& verb = tokens[0].value;
    if (!tokens[0].key.empty()) throw LineError("a line begins with a keyword");
    if (verb == "date") return date(tokens);
    if (verb == "header") return header(tokens);
    if (verb == "pack") return pack(tokens);
    if (verb == "module") return module(tokens);
    if (verb == "record") return record(tokens);
    if (verb == "raw") return raw(tokens);
    if (verb == "name") return name_line(tokens);
    throw LineError("unknown keyword \"" + verb + "\"");
  }

  BaseFile finish() {
    BaseFile file;
    file.header_offset = header_offset_;
    file.date = date_;
    for (auto& [table, objects] : modules_) {
      file.blocks.push_back(modules_block(uint16_t(table), objects, packed_));
    }
    const std::vector<uint32_t> offsets = name_offsets(names_);
    // Raw records come first in their table, followed by the record lines in source order,
    // wherever they stood in the text.
    std::map<unsigned, std::vector<Bytes>> tables = raw_;
    for (const RecordSource& r : records_) tables[r.table].push_back(make_record(r, offsets));
    for (auto& [table, records] : tables) file.blocks.push_back(records_block(uint16_t(table), records, packed_));
    // names_ begins with its heading, so a size of one means no name was given and no names block
    // is made.
    if (names_.size() > 1) file.blocks.push_back(names_block(names_, packed_));
    return file;
  }

  void at_line(int line) { line_ = line; }

 private:
  static void arity(const std::vector<Token>& tokens, size_t words, const char* usage) {
    size_t plain = 0;
    for (const Token& t : tokens) plain += t.key.empty() ? 1 : 0;
    if (plain != words) throw LineError(std::string("usage: ") + usage);
  }

  void date(const std::vector<Token>& tokens) {
    arity(tokens, 3, "date YYYY-MM-DD HH:MM:SS");
    int y, mo, d, h, mi, s;
    // Catches text after the seconds: 10:20:30x makes sscanf convert seven items instead of six.
    char tail;
    const std::string text = tokens[1].value + " " + tokens[2].value;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6 || y < 1980 ||
        y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) {
      throw LineError("bad date \"" + text + "\"");
    }
    date_ = {uint16_t(y), uint16_t(mo), uint16_t(d), uint16_t(h), uint16_t(mi), uint16_t(s), 0};
  }

  void header(const std::vector<Token>& tokens) {
    arity(tokens, 2, "header 64|128|144");
    const uint32_t at = number(tokens[1].value, 144, "header offset");
    if (std::find(std::begin(kHeaderOffsets), std::end(kHeaderOffsets), at) == std::end(kHeaderOffsets)) {
      throw LineError("the header stands at 64, 128 or 144");
    }
    header_offset_ = at;
  }

  void pack(const std::vector<Token>& tokens) {
    arity(tokens, 2, "pack on|off");
    if (tokens[1].value != "on" && tokens[1].value != "off") throw LineError("pack is on or off");
    // Read in finish, so the last pack line decides for all blocks, including those from lines
    // above it.
    packed_ = tokens[1].value == "on";
  }

  void module(const std::vector<Token>& tokens) {
    arity(tokens, 4, "module TABLE NAME FILE");
    const unsigned table = number(tokens[1].value, 7, "table");
    const std::string& name = tokens[2].value;
    auto& names = module_names_[table];
    if (std::find(names.begin(), names.end(), name) != names.end()) throw LineError("module " + name + " twice");
    names.push_back(name);
    modules_[table].push_back(load_(tokens[3].value));
  }

  void name_line(const std::vector<Token>& tokens) {
    arity(tokens, 2, "name TEXT");
    add_name(tokens[1].value);
  }

  void record(const std::vector<Token>& tokens) {
    arity(tokens, 3, "record TABLE NAME key=value...");
    RecordSource r;
    r.table = number(tokens[1].value, 7, "table");
    if (r.table < 4) throw LineError("record lines make tables 4 to 7; use raw for the others");
    r.name = tokens[2].value;
    add_name(r.name);
    for (const Token& t : tokens) {
      if (t.key.empty()) continue;
      if (!r.fields.emplace(t.key, t.value).second) throw LineError(t.key + " given twice");
    }
    r.line = line_;
    records_.push_back(std::move(r));
  }

  void raw(const std::vector<Token>& tokens) {
    arity(tokens, 3, "raw TABLE HEXBYTES");
    raw_[number(tokens[1].value, 7, "table")].push_back(hex_bytes(tokens[2].value));
  }

  void add_name(const std::string& name) {
    // Names stand one per line in the names block, so a line break would split one in two, and a
    // leading # marks the heading.
    if (name.empty() || name[0] == '#' || name.find('\n') != std::string::npos || name.size() >= 503) {
      throw LineError("bad detection name \"" + name + "\"");
    }
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
  }

  // The record of a "record" line: the check bytes split into the first
  // check (kind = its length) and the second check over the rest.
  Bytes make_record(const RecordSource& r, const std::vector<uint32_t>& offsets) const {
    try {
      std::map<std::string, std::string> f = r.fields;
      // Removes the field it returns, so whatever is left in f after the known keys is an unknown
      // one.
      auto take = [&](const char* key) -> std::optional<std::string> {
        auto it = f.find(key);
        if (it == f.end()) return std::nullopt;
        std::string value = it->second;
        f.erase(it);
        return value;
      };
      Bytes check;
      if (auto text = take("text")) check.assign(text->begin(), text->end());
      if (auto hex = take("hex")) {
        if (!check.empty()) throw LineError("give text or hex, not both");
        check = hex_bytes(*hex);
      }
      const uint32_t at = number(take("at").value_or("0"), 0x9844, "page offset");
      const uint32_t subtype = number(take("subtype").value_or("0xff"), 0xff, "sub-type mask");
      uint16_t module = kNoModule;
      if (auto m = take("module")) {
        // The position in the list becomes the module number, counted from 0 within the table. The
        // lookup runs after all lines are read, so a module line may follow the record that uses
        // it.
        auto names = module_names_.find(r.table);
        const auto* list = names == module_names_.end() ? nullptr : &names->second;
        auto it =
            list == nullptr ? std::vector<std::string>::const_iterator() : std::find(list->begin(), list->end(), *m);
        if (list == nullptr || it == list->end())
          throw LineError("no module " + *m + " in table " + std::to_string(r.table));
        module = uint16_t(it - list->begin());
      }
      // Table 4 halves the bytes, with at most 16 in the first check: 6 bytes give 3 and 3, 5 give
      // 2 and 3, 40 give 16 and 24. Other tables put all of them in the first check, so more than
      // 255 bytes need an explicit first.
      const size_t default_first = r.table == 4 ? std::min<size_t>(16, check.size() / 2) : check.size();
      const uint32_t first = number(take("first").value_or(std::to_string(default_first)), kMaxCheck, "first length");
      if (first > check.size()) throw LineError("first is longer than the check bytes");
      const size_t second = check.size() - first;
      if (second > kMaxCheck) throw LineError("the second check is longer than 255 bytes");
      if (first == 0 && module == kNoModule) throw LineError("a record without a first check needs a module");
      if (r.table == 4 && second == 0 && module == kNoModule) {
        throw LineError("a file record without a module needs bytes for a second check");
      }
      const uint32_t cure = number(take("cure").value_or("0"), 0xff, "cure method");
      std::vector<uint16_t> params;
      if (auto p = take("params")) {
        std::stringstream list(*p);
        for (std::string item; std::getline(list, item, ',');)
          params.push_back(uint16_t(number(item, 0xffff, "cure parameter")));
        if (params.size() > 5) throw LineError("at most five cure parameters");
      }
      if (r.table != 4 && (cure != 0 || !params.empty())) throw LineError("cure fields belong to table 4");
      if (!f.empty()) throw LineError("unknown field " + f.begin()->first);

      // Filled with zeros, so cure parameters that are not given read as 0. Bytes 23 to 33 exist
      // in table 4 alone: one cure byte and room for five 16-bit parameters.
      Bytes rec(record_size(r.table), 0);
      rec[0] = uint8_t(first);
      put16(rec, 1, uint16_t(at));
      // The first two check bytes, low byte first: AB gives 0x4241. With a length of 1 the word
      // holds that byte alone, because the next one belongs to the second check or does not exist.
      const uint16_t value = first == 0 ? 0 : first == 1 ? check[0] : uint16_t(check[0] | check[1] << 8);
      put16(rec, 3, value);
      rec[5] = uint8_t(subtype);
      put32(rec, 6, first == 0 ? 0 : record_checksum(check.data(), first));
      rec[10] = uint8_t(second);
      // The second check follows directly after the first: at 0x400 with first 3 it stands at
      // 0x403. The highest sum, 0x9844 + 255 = 0x9943, still fits 16 bits.
      put16(rec, 11, second == 0 ? 0 : uint16_t(at + first));
      put32(rec, 13, second == 0 ? 0 : record_checksum(check.data() + first, second));
      put16(rec, 17, module);
      // The search finds the name because record added it to names_ when the line was read.
      const size_t name_index = size_t(std::find(names_.begin(), names_.end(), r.name) - names_.begin());
      put32(rec, 19, offsets[name_index]);
      if (r.table == 4) {
        rec[23] = uint8_t(cure);
        for (size_t i = 0; i < params.size(); ++i) put16(rec, 24 + 2 * i, params[i]);
      }
      return rec;
    } catch (const LineError& e) {
      throw SourceError(source_name_ + ":" + std::to_string(r.line) + ": " + e.text);
    }
  }

  std::string source_name_;
  const ModuleLoader& load_;
  int line_ = 0;
  Date date_;
  uint32_t header_offset_ = 64;
  bool packed_ = false;
  std::map<unsigned, std::vector<Bytes>> modules_;
  std::map<unsigned, std::vector<std::string>> module_names_;
  std::vector<RecordSource> records_;
  std::map<unsigned, std::vector<Bytes>> raw_;
  // The heading takes 18 bytes with its line break, so the first real name has offset 18 and no
  // name has offset 0.
  std::vector<std::string> names_{"# detection names"};
};

}  // namespace

BaseFile read_source(const std::string& text, const std::string& source_name, const ModuleLoader& load_module) {
  Builder builder(source_name, load_module);
  std::stringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // getline removes the \n but leaves the \r of a Windows line end, which would otherwise become
    // part of the last word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    try {
      builder.at_line(number);
      const std::vector<Token> tokens = tokenize(line);
      if (!tokens.empty()) builder.line(tokens);
    } catch (const LineError& e) {
      throw SourceError(source_name + ":" + std::to_string(number) + ": " + e.text);
    } catch (const std::runtime_error& e) {
      throw SourceError(source_name + ":" + std::to_string(number) + ": " + e.what());
    }
  }
  // Outside the try, so errors from make_record, which carry their position already, are not given
  // a second one.
  return builder.finish();
}

}  // namespace basebuild
