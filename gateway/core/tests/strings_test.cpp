#include "gateway/core/strings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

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
  EXPECT_EQ(AppendFormat(s, "%d-%s", 7, big.c_str()).size(), 1u + 2047u);
}

TEST(StringHelpers, IpToStringUsesMemoryOrder) {
  in_addr a{};
  inet_pton(AF_INET, "192.168.0.1", &a);
  EXPECT_EQ(IpToString(a.s_addr), "192.168.0.1");
}

TEST(StringHelpers, StrCaseStrFindsIgnoringCase) {
  const char* text = "Content-Type";
  EXPECT_EQ(StrCaseStr(text, "TYPE"), text + 8);
  EXPECT_EQ(StrCaseStr("abc", ""), nullptr);
  EXPECT_EQ(StrCaseStr("", "a"), nullptr);
  EXPECT_EQ(StrCaseStr("ab", "abc"), nullptr);
}

TEST(StringHelpers, LowerCaseAndLineBreaks) {
  EXPECT_EQ(ToLowerString("MiXeD-Case.ORG \xc3\x84"), "mixed-case.org \xc3\x84");
  EXPECT_EQ(ReplaceLineBreaks(std::string("a\r\nb\0c", 6)), "a  b c");
}
