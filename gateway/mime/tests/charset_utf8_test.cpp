// The conversion of a text from its charset to UTF-8: against Python's
// codecs and glibc's iconv for every charset it converts, and the edges
// that readers read alike (byte order marks, surrogates, units cut short,
// UTF-7's runs, text written a byte at a time).
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "gateway/mime/charset_utf8.h"

namespace {

using namespace std::string_literals;

std::string Converted(std::string_view name, const std::string& bytes, size_t piece = 0) {
  const std::optional<TextCharset> charset = ConvertedCharset(name);
  EXPECT_TRUE(charset.has_value()) << name;
  if (!charset) return {};
  std::ostringstream out;
  Utf8ConvertingBuffer buffer(*charset, out);
  std::ostream text(&buffer);
  if (piece == 0) piece = bytes.size() + 1;
  for (size_t at = 0; at < bytes.size(); at += piece) text << bytes.substr(at, piece);
  buffer.Finish();
  return out.str();
}

std::string Hex(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
    out += digits;
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Each line of what the command prints, split at blanks.
std::vector<std::vector<std::string>> Lines(const std::string& command) {
  std::vector<std::vector<std::string>> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string all;
  char block[4096];
  for (size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;) all.append(block, got);
  ::pclose(pipe);
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (!fields.empty()) lines.push_back(fields);
  }
  return lines;
}

// A text of ASCII, Latin letters, a euro sign, a character outside the
// BMP, and line ends, as Python's codecs (or iconv, for the code pages
// Python has not) write it in each charset and read it back: the name the
// text is declared with, its bytes and the UTF-8 readers give.
constexpr char kPeer[] = R"PY(
import subprocess
text = 'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\r\nGrüße, naïve café: 10 € ~ [x] {y} | \U0001F600\n'
python = ['utf-16', 'utf-16-le', 'utf-16-be', 'utf-32', 'utf-32-le', 'utf-32-be', 'utf-7',
          'cp037', 'cp500', 'cp1140', 'cp273', 'cp1026']
iconv = ['IBM1047', 'IBM277', 'IBM278', 'IBM280', 'IBM284', 'IBM285', 'IBM297', 'IBM871',
         'IBM1141', 'IBM1142', 'IBM1143', 'IBM1144', 'IBM1145', 'IBM1146', 'IBM1147', 'IBM1148', 'IBM1149']
for name in python:
    data = text.encode(name, errors='ignore')
    print(name, data.hex(), data.decode(name).encode('utf-8').hex())
for name in iconv:
    data = subprocess.run(['iconv', '-c', '-f', 'UTF-8', '-t', name], input=text.encode(), capture_output=True).stdout
    back = subprocess.run(['iconv', '-f', name, '-t', 'UTF-8'], input=data, capture_output=True, check=True).stdout
    print(name, data.hex(), back.hex())
)PY";

TEST(CharsetUtf8, ReadsEachCharsetAsItsReadersDo) {
  const auto lines = Lines("/usr/bin/python3 -c \"$(cat <<'EOF'\n"s + kPeer + "\nEOF\n)\"");
  ASSERT_EQ(lines.size(), 29u);
  for (const auto& fields : lines) {
    ASSERT_EQ(fields.size(), 3u);
    const std::string bytes = Unhex(fields[1]);
    EXPECT_EQ(Hex(Converted(fields[0], bytes)), fields[2]) << fields[0];
    // Written a byte at a time, and in pieces that split every unit.
    EXPECT_EQ(Hex(Converted(fields[0], bytes, 1)), fields[2]) << fields[0] << ", byte by byte";
    EXPECT_EQ(Hex(Converted(fields[0], bytes, 3)), fields[2]) << fields[0] << ", 3 bytes at a time";
  }
}

TEST(CharsetUtf8, EdgesAreReadAsReadersThatLeaveOutWhatIsNoCharacter) {
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR";
  std::string le;
  for (const char c : eicar) le += c + "\0"s;
  const struct {
    const char* label;
    const char* charset;
    std::string bytes;
    std::string text;
  } cases[] = {
      // Without a byte order mark: little-endian (AnUnmarkedText...).
      {"no mark, little-endian", "UTF-16", le, eicar},
      {"no mark: little-endian", "utf-16", "\x41\x42", "\xe4\x89\x81"},
      // A mark decides and goes; one in the text is a character.
      {"a mark against the zero bytes", "utf-16", "\xff\xfe\0A\0B"s, "\xe4\x84\x80\xe4\x88\x80"},
      {"a mark in front of a declared order", "UTF-16LE", "\xff\xfe"s + le, eicar},
      {"a mark inside the text", "UTF-16BE", "\0A\xfe\xff\0B"s,
       "A\xef\xbb\xbf"
       "B"},
      // What is no character is left out.
      {"a lone high surrogate", "utf-16le",
       "A\0\x00\xd8"
       "B\0"s,
       "AB"},
      {"a lone low surrogate", "utf-16le",
       "A\0\x00\xdc"
       "B\0"s,
       "AB"},
      {"a surrogate pair", "utf-16le", "\x3d\xd8\x00\xde"s, "\xf0\x9f\x98\x80"},
      {"a last byte cut short", "utf-16le", le + "X", eicar},
      {"past U+10FFFF", "utf-32le", "A\0\0\0\0\0\x11\0B\0\0\0"s, "AB"},
      // UTF-7: "+-" is "+", a run ends at any byte that is no base64
      // digit, "-" going with it; a byte above ASCII is none.
      {"UTF-7 plus", "UTF-7", "1+-1", "1+1"},
      {"UTF-7 run", "utf-7", "+AFgANQBP-!", "X5O!"},
      {"UTF-7 run ended by a blank", "utf-7", "+AFg x", "X x"},
      {"UTF-7 byte above ASCII", "utf-7",
       "a\xe9"
       "b",
       "ab"},
      {"EBCDIC line end and letters", "IBM037", "\xc1\x81\x25\xf0", "Aa\n0"},
      {"EBCDIC euro page", "cp1140", "\x9f", "\xe2\x82\xac"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Converted(c.charset, c.bytes)), Hex(c.text)) << c.label;
}

// UTF-16 or UTF-32 of no declared order and no mark is read in the order
// the charset asks for (Python's email package little-endian, Ruby's mail
// gem big-endian), whatever its zero bytes say, and says it met no mark;
// a mark decides either way. Whole, a byte at a time, and cut short.
TEST(CharsetUtf8, AnUnmarkedTextIsReadInTheOrderAsked) {
  using Order = TextCharset::Order;
  const struct {
    const char* label;
    const char* charset;
    std::string bytes;
    Order unmarked;
    std::string text;
    bool marked;
  } cases[] = {
      {"big-endian units read little-endian", "utf-16", "\0A\0B"s, Order::kLittle, "\xe4\x84\x80\xe4\x88\x80", false},
      {"big-endian units read big-endian", "utf-16", "\0A\0B"s, Order::kBig, "AB", false},
      {"little-endian units read big-endian", "ucs-2", "A\0B\0"s, Order::kBig, "\xe4\x84\x80\xe4\x88\x80", false},
      {"UTF-32 big-endian", "UTF-32", "\0\0\0A\0\0\0B"s, Order::kBig, "AB", false},
      {"UTF-32 little-endian", "utf-32", "A\0\0\0B\0\0\0"s, Order::kLittle, "AB", false},
      {"one unit", "utf-16", "\0A"s, Order::kBig, "A", false},
      {"a little-endian mark asked for big-endian", "utf-16",
       "\xff\xfe"
       "A\0"s,
       Order::kBig, "A", true},
      {"a big-endian mark asked for little-endian", "utf-16", "\xfe\xff\0A"s, Order::kLittle, "A", true},
      {"a declared order has no mark to miss", "utf-16be", "\0A\0B"s, Order::kLittle, "AB", true},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {size_t{0}, size_t{1}}) {
      TextCharset charset = *ConvertedCharset(c.charset);
      charset.unmarked = c.unmarked;
      std::ostringstream out;
      Utf8ConvertingBuffer buffer(charset, out);
      std::ostream text(&buffer);
      const size_t step = piece == 0 ? c.bytes.size() : piece;
      for (size_t at = 0; at < c.bytes.size(); at += step) text << c.bytes.substr(at, step);
      buffer.Finish();
      EXPECT_EQ(Hex(out.str()), Hex(c.text)) << c.label << ", pieces of " << step;
      EXPECT_EQ(buffer.Unmarked(), !c.marked) << c.label;
    }
  }
}

// A code page with the euro reads each byte as its base page does, but the
// euro sign where the base has the currency sign; IBM1143, IBM1146 and
// IBM1149 read two more bytes otherwise, as glibc's tables have them.
TEST(CharsetUtf8, APageWithTheEuroIsItsBasePageWithTheEuroSign) {
  const struct {
    const char* page;
    const char* base;
    unsigned char euro;
    std::vector<unsigned char> also;
  } pages[] = {
      {"ibm1140", "ibm037", 0x9f, {}},           {"ibm1141", "ibm273", 0x9f, {}}, {"ibm1142", "ibm277", 0x5a, {}},
      {"ibm1143", "ibm278", 0x5a, {0x71, 0xe0}}, {"ibm1144", "ibm280", 0x9f, {}}, {"ibm1145", "ibm284", 0x9f, {}},
      {"ibm1146", "ibm285", 0x9f, {0xa1}},       {"ibm1147", "ibm297", 0x9f, {}}, {"ibm1148", "ibm500", 0x9f, {}},
      {"ibm1149", "ibm871", 0x9f, {0x4a, 0xc0}},
  };
  for (const auto& p : pages) {
    for (unsigned byte = 0; byte < 256; ++byte) {
      const std::string one(1, static_cast<char>(byte));
      const std::string read = Converted(p.page, one), base = Converted(p.base, one);
      if (byte == p.euro) {
        EXPECT_EQ(Hex(read), "e282ac") << p.page;
        EXPECT_EQ(Hex(base), "c2a4") << p.base;
      } else if (std::find(p.also.begin(), p.also.end(), byte) != p.also.end()) {
        EXPECT_NE(read, base) << p.page << " byte " << byte;
      } else {
        EXPECT_EQ(read, base) << p.page << " byte " << byte;
      }
    }
  }
}

TEST(CharsetUtf8, NamesAndAliasesInAnyCase) {
  using Kind = TextCharset::Kind;
  const struct {
    const char* name;
    std::optional<Kind> kind;
  } cases[] = {
      {"UTF-16LE", Kind::kUtf16},
      {"utf_16", Kind::kUtf16},
      {"UCS-2", Kind::kUtf16},
      {"unicodeFFFE", Kind::kUtf16},
      {"utf-32BE", Kind::kUtf32},
      {"UCS-4LE", Kind::kUtf32},
      {"UTF-7", Kind::kUtf7},
      {"ibm037", Kind::kEbcdic},
      {"IBM-037", Kind::kEbcdic},
      {"cp500", Kind::kEbcdic},
      {"csIBM500", Kind::kEbcdic},
      {"ebcdic-cp-us", Kind::kEbcdic},
      {"037", Kind::kEbcdic},
      {"CCSID01140", Kind::kEbcdic},
      {"cp1047", Kind::kEbcdic},
      // ASCII text reads the same in these: nothing to convert.
      {"utf-8", std::nullopt},
      {"us-ascii", std::nullopt},
      {"iso-8859-1", std::nullopt},
      {"cp1252", std::nullopt},
      {"ibm850", std::nullopt},
      {"ebcdic-cp-xx", std::nullopt},
      {"", std::nullopt},
      {"utf-16-and-then-a-name-far-too-long-to-be-one", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<TextCharset> charset = ConvertedCharset(c.name);
    EXPECT_EQ(charset.has_value(), c.kind.has_value()) << c.name;
    if (charset && c.kind) {
      EXPECT_EQ(charset->kind, *c.kind) << c.name;
    }
  }
}

}  // namespace
