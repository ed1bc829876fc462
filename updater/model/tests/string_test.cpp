// The updater's string: wide and narrow text, unconvertible characters,
// byte comparisons.
#include "updater/model/string.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <typeinfo>

namespace {

TEST(UpdaterString, WideAndNarrowBuildTheSameText) {
  EXPECT_EQ(STRING(L"Folder"), STRING("Folder"));
  STRING variable("%");
  variable += L"Folder";
  variable += "%";
  EXPECT_EQ(variable.ToStdString(), "%Folder%");
  EXPECT_EQ(variable.size(), 8u);
  EXPECT_TRUE(STRING("") == L"");
  EXPECT_EQ((STRING("a") + L"b" + "c" + std::string("d") + STRING("e")).ToStdString(), "abcde");
}

TEST(UpdaterString, UnconvertibleWideCharactersAreDroppedWithOneLineEach) {
  testing::internal::CaptureStderr();
  STRING text(L"a\u00e9b\u4e2dc");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text.ToStdString(), "abc");
  EXPECT_EQ(err,
            "Failed to convert wcar->mbchar, skipping it\n"
            "Failed to convert wcar->mbchar, skipping it\n");
  // The comparison converts the same way: the dropped character is absent.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(STRING("ab") == L"a\u00e9b");
  testing::internal::GetCapturedStderr();
}

TEST(UpdaterString, ComparesByteForByte) {
  STRING abc("abc");
  struct Case {
    const char* other;
    bool equal;
  } cases[] = {{"abc", true}, {"abc ", false}, {"ABC", false}, {"ab", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    EXPECT_EQ(abc == c.other, c.equal);
    EXPECT_EQ(abc != c.other, !c.equal);
    EXPECT_EQ(abc == std::string(c.other), c.equal);
    EXPECT_EQ(abc == STRING(c.other), c.equal);
  }
  // Either side may be the STRING; ordering is the standard string's.
  EXPECT_TRUE("abc" == abc);
  EXPECT_TRUE(std::string("abc") == abc);
  EXPECT_TRUE(L"abd" != abc);
  EXPECT_TRUE(abc < STRING("abd"));
  // Embedded NULs count: std::string semantics, not C strings.
  EXPECT_NE(STRING(std::string("ab\0c", 4)), STRING(std::string("ab\0d", 4)));
}

TEST(UpdaterString, BehavesAsAStandardString) {
  STRING path("/var/lib/bases/");
  const std::string& plain = path;
  EXPECT_EQ(plain.find("lib"), 5u);
  EXPECT_EQ(path.substr(1, 3), "var");
  path += path;  // self-append doubles the text
  EXPECT_EQ(path.ToStdString(), "/var/lib/bases//var/lib/bases/");
  STRING copy;
  copy = std::string("x");
  EXPECT_EQ(copy, "x");
  EXPECT_STREQ(typeid(STRING).name(), "6STRING");
  EXPECT_EQ(sizeof(STRING), sizeof(std::string) + sizeof(void*));
}

}  // namespace
