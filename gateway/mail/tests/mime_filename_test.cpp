// File names in their encoded forms must reach filters and templates as the
// mail client shows them.
#include "gateway/mail/mime_filename.h"

#include <gtest/gtest.h>

#include <sstream>

#include "gateway/mail/mime_header.h"
#include "gateway/mail/tests/mime_test_support.h"

namespace {

TEST(MimeFileName, EncodedWords) {
  struct Case {
    const char* in;
    const char* out;
  } const cases[] = {
      {"=?UTF-8?B?ZXZpbC5zY3I=?=", "evil.scr"},
      {"=?utf-8?q?r=C3=A9sum=C3=A9_final.exe?=", "r\xC3\xA9sum\xC3\xA9 final.exe"},
      {"=?ISO-8859-1?Q?caf=E9.doc?=", "caf\xC3\xA9.doc"},
      // Blanks between two encoded words go; others stay.
      {"=?UTF-8?B?ZXZp?= \t =?UTF-8?B?bC5zY3I=?=", "evil.scr"},
      {"a =?UTF-8?Q?b?= c", "a b c"},
      {"=?UTF-8*en?Q?x.exe?=", "x.exe"},
      // Not encoded words: kept as written.
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
      {"=?UTF-8?B?abc", "=?UTF-8?B?abc"},
      {"plain.txt", "plain.txt"},
      // An unknown charset keeps the decoded bytes.
      {"=?x-unknown?Q?a=41?=", "aA"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeEncodedWords(c.in), c.out) << c.in;
}

TEST(MimeFileName, ExtendedAttributes) {
  struct Case {
    const char* attribute;
    bool ok;
    const char* base;
    int section;
    bool extended;
  } const cases[] = {
      {"filename*", true, "filename", -1, true}, {"FileName*0*", true, "filename", 0, true},
      {"name*12", true, "name", 12, false},      {"name", false, "", 0, false},
      {"name*01", false, "", 0, false},          {"name*x", false, "", 0, false},
      {"name*1234", false, "", 0, false},        {"*0", false, "", 0, false},
  };
  for (const auto& c : cases) {
    std::string base;
    int section = 0;
    bool extended = false;
    ASSERT_EQ(SplitExtendedAttribute(c.attribute, base, section, extended), c.ok) << c.attribute;
    if (!c.ok) continue;
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(section, c.section);
    EXPECT_EQ(extended, c.extended);
  }
}

// Through the parameter parser, as filters and templates get the names.
TEST(MimeFileName, ParametersCarryTheDecodedName) {
  struct Case {
    const char* value;
    std::vector<std::string> names;
  } const cases[] = {
      {" attachment; filename*=UTF-8''evil.scr", {"evil.scr"}},
      {" attachment; filename*=iso-8859-1'fr'caf%E9.exe", {"caf\xC3\xA9.exe"}},
      // Continuations, out of order, extended and plain mixed, quoted.
      {" attachment; filename*1*=%2Escr; filename*0*=UTF-8''ev%69l; filename*2=\"\"", {"evil.scr"}},
      {" attachment; filename*0=\"long \"; filename*1=\"name.exe\"", {"long name.exe"}},
      {" attachment; filename*0*=UTF-8''a; filename*2*=c", {"a"}},  // a gap ends the name
      {" attachment; filename=\"=?UTF-8?B?ZXZpbC5zY3I=?=\"", {"evil.scr"}},
      {" application/octet-stream; name==?UTF-8?Q?evil.scr?=", {"evil.scr"}},
      // The extended form comes first, the plain one is kept.
      {" attachment; filename=\"safe.txt\"; filename*=UTF-8''evil.scr", {"evil.scr", "safe.txt"}},
      // Blanks around "=" of a section; what follows a blank inside a value
      // is skipped up to the next section.
      {" attachment; filename*0*=UTF-8''ev; filename*1 = il", {"evil"}},
      {" attachment; filename*0*= UTF-8''ev; filename*1=i l; filename*2=.exe", {"evi.exe"}},
      // Line ends and other control characters that a decoded name holds
      // are replaced: a name never ends or starts a line of a template.
      {" attachment; filename=\"=?utf-8?q?a=0D=0ABcc:_x=00.scr?=\"", {"a__Bcc: x_.scr"}},
      {" attachment; filename*=utf-8''a%0D%0A--b%09.com", {"a__--b_.com"}},
      {" attachment; filename = a.exe", {"a.exe"}},
  };
  for (const auto& c : cases) {
    MimeParameters parameters;
    ParseHeaderParameters(c.value, "disposition", parameters);
    std::vector<std::string> names;
    for (auto [it, end] = parameters.equal_range("name"); it != end; ++it) names.push_back(it->second);
    EXPECT_EQ(names, c.names) << c.value;
  }
}

TEST(MimeFileName, ManySectionsStayBounded) {
  std::string value = " attachment";
  for (int i = 0; i < 500; ++i) value += "; filename*" + std::to_string(i) + "=x";
  MimeParameters parameters;
  ParseHeaderParameters(value, "disposition", parameters);
  ASSERT_NE(FirstMimeParameter(parameters, "name"), nullptr);
  EXPECT_EQ(FirstMimeParameter(parameters, "name")->size(), static_cast<size_t>(ExtendedParameter::kMaxSections));
}

// A whole message through the parser: the part's parameters name the file.
TEST(MimeFileName, WholeMessagePart) {
  const RecordingParser r = ParseText(
      "Content-Type: multipart/mixed; boundary=b\r\n"
      "\r\n"
      "--b\r\n"
      "Content-Type: application/octet-stream; name*=UTF-8''evil.scr\r\n"
      "Content-Disposition: attachment;\r\n"
      " filename*0*=UTF-8''ev%69;\r\n"
      " filename*1*=l.scr\r\n"
      "\r\n"
      "data\r\n"
      "--b--\r\n");
  bool seen = false;
  for (const auto& e : r.events) {
    if (e.rfind("BeginBody:", 0) == 0 && e.find("name=evil.scr;name=evil.scr;") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen) << ::testing::PrintToString(r.events);
}

}  // namespace
