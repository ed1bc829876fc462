// The daemon's small text helpers: trimming, the format cut, case, line
// breaks, dotted addresses and UTF-8 repair.
#include "gateway/core/strings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

// Calls each text helper with literal input and compares the exact result; the tests share no
// state and may run in any order. TrimString changes the string it is given, while the other
// helpers are checked by what they return.
TEST(StringHelpers, TrimRemovesBlanksTabsAndLineEnds) {
  std::string s = " \t\r\nabc \t\r\n";
  TrimString(s);
  EXPECT_EQ(s, "abc");
  std::string tabs = "\t\t";
  TrimString(tabs);
  EXPECT_EQ(tabs, "");
  EXPECT_EQ(Trimmed(" "), "");
  EXPECT_EQ(Trimmed(" a b "), "a b");
}

TEST(StringHelpers, FormatCutsAt2047Characters) {
  const std::string big(5000, 'x');
  EXPECT_EQ(FormatString("%s", big.c_str()), big.substr(0, 2047));
  std::string s = "a";
  // The cut applies to the formatted piece alone: "7-" and 2045 of the x's make 2047, and the "a"
  // already there comes on top.
  EXPECT_EQ(AppendFormat(s, "%d-%s", 7, big.c_str()).size(), 1u + 2047u);
}

TEST(StringHelpers, IpToStringUsesMemoryOrder) {
  in_addr a{};
  // inet_pton stores 192 at the lowest address on every host, so the helper must read the bytes as
  // they lie in memory, not as a number.
  inet_pton(AF_INET, "192.168.0.1", &a);
  EXPECT_EQ(IpToString(a.s_addr), "192.168.0.1");
}

TEST(StringHelpers, StrCaseStrFindsIgnoringCase) {
  const char* text = "Content-Type";
  // The result points into the text itself, behind the 8 characters of "Content-".
  EXPECT_EQ(StrCaseStr(text, "TYPE"), text + 8);
  // Unlike strstr, an empty search text finds nothing.
  EXPECT_EQ(StrCaseStr("abc", ""), nullptr);
  EXPECT_EQ(StrCaseStr("", "a"), nullptr);
  EXPECT_EQ(StrCaseStr("ab", "abc"), nullptr);
}

TEST(StringHelpers, LowerCaseAndLineBreaks) {
  // Only ASCII letters change; the two bytes of the UTF-8 letter at the end stay as they are.
  EXPECT_EQ(ToLowerString("MiXeD-Case.ORG \xc3\x84"), "mixed-case.org \xc3\x84");
  // The length is given because the text holds a NUL, at which a plain literal would end.
  EXPECT_EQ(ReplaceLineBreaks(std::string("a\r\nb\0c", 6)), "a  b c");
}

// Each byte outside a well-formed sequence gets a mark of its own, and decoding resumes at the
// next byte: E2 82 before "x" gives two marks and keeps the "x".
TEST(StringHelpers, ValidUtf8KeepsWellFormedTextAndMarksEveryOtherByte) {
  const std::string bad = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x8E", "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x8E"},
      {"r\xE9sum\xE9.pdf", "r" + bad + "sum" + bad + ".pdf"},  // ISO-8859-1
      {"\xFF\xFE", bad + bad},
      {"\xC0\xAF", bad + bad},                      // an overlong "/"
      {"\xED\xA0\x80", bad + bad + bad},            // a surrogate
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // above U+10FFFF
      {"a\xE2\x82", "a" + bad + bad},               // cut short at the end
      {"\xE2\x82x", bad + bad + "x"},               // cut short before ASCII
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(ValidUtf8(text), valid) << text;
}
