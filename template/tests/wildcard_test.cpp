// The wildcard matcher: a table of masks and texts, masks of many stars that
// finish, and the memoised scan against the plain one.
#include "template/wildcard.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "template/wildcard_detail.h"

namespace {

struct MaskCase {
  const char* text;
  const char* mask;
  bool match;
};

// Backslashes in the raw strings stand for themselves.
const MaskCase kCases[] = {
    // Quick rules: only "*" matches an empty text.
    {"", "", true},
    {"", "*", true},
    {"", "**", false},
    {"", "?", false},
    {"abc", "", false},
    // No wildcard: a plain comparison, backslash included.
    {R"(a\b)", R"(a\b)", true},
    {"ab", R"(a\b)", false},
    {R"(a\bc)", R"(a\b)", false},
    // Stars and question marks.
    {"abc", "a**", true},
    {"abc", "**c", true},
    {"abc", "*b*", true},
    {"abc", "a?c", true},
    {"abc", "?b?", true},
    {"abc", "*?", true},
    {"ab", "?b?", false},
    {"abcd", "a?c", false},
    {"a", "*?", true},
    {"a", "?*", true},
    {"ab", "?", false},
    {"ab", "a*b*", true},
    {"b", "a*b*", false},
    {"aXcXbXc", "a*b*c", true},
    {"bcbc", "*bc*bc", true},
    {"abcd", "*.*", false},
    {"ab.cd", "*.*", true},
    {"x.y.z", "*.*.*", true},
    {"mail.example.com", "*.example.com", true},
    {"example.com", "*.example.com", false},
    // Escaped wildcards.
    {"a*b", R"(a\*b)", true},
    {"axb", R"(a\*b)", false},
    {"a*b", R"(a\\*b)", true},
    {R"(a\*b)", R"(a\\*b)", false},
    {R"(a\b)", R"(a\b*)", true},
    {R"(a\bc)", R"(a\b*)", true},
    {R"(a\b)", R"(a\\b*)", true},
    // Literals placed at their rightmost occurrence once a star was seen.
    {"xa", "?a*", true},
    {"xab", "?a*", true},
    {"aaaa", "?a*", false},
    // ... and tried once more one place to the left when the rightmost
    // place leaves the question mark no byte.
    {"aaa", "?a*", true},
    {"abb", "?b*", true},
    {"aaba", "??a*", true},
    {"xqq_ab", "*x?ab*", true},
    // Bytes compare exactly.
    {"Abc", "a*", false},
    {"abc", "a*", true},
};

TEST(WildcardMatch, Table) {
  for (const MaskCase& c : kCases) {
    EXPECT_EQ(vorn::wildcard_match(c.text, c.mask), c.match) << "text '" << c.text << "' mask '" << c.mask << "'";
    EXPECT_EQ(vorn::wildcard_mismatch(c.text, c.mask), !c.match) << "text '" << c.text << "' mask '" << c.mask << "'";
  }
}

// Every star whose literal floats may retry the literal further left; a mask
// of many stars must still finish (it would not, were each retry redone).
TEST(WildcardMatch, ManyStarsAgainstLongTextFinish) {
  std::string stars;
  for (int i = 0; i < 60; ++i) stars += "*a";
  const std::string text(3000, 'a');
  EXPECT_TRUE(vorn::wildcard_match(text, stars));
  EXPECT_FALSE(vorn::wildcard_match(text, "b" + stars));
  EXPECT_FALSE(vorn::wildcard_match(text, stars + "*b"));
  EXPECT_TRUE(vorn::wildcard_match(text + "b", stars + "*b"));
}

// The longest mask a FOR tag can hold, made of wildcards with one-character
// literals between them: retries nest deeply and must neither exhaust the
// stack nor take long.
TEST(WildcardMatch, LongestForMaskOfWildcardsFinishes) {
  std::string mask;
  for (int i = 0; i < 1365; ++i) mask += "?a*";
  std::string text;
  for (int i = 0; i < 300; ++i) text += "xa";
  EXPECT_FALSE(vorn::wildcard_match(text, mask));
  EXPECT_TRUE(vorn::wildcard_match(text, mask.substr(0, 3 * 300)));
}

// The memos must not change a single result: compare the memoised scan, with
// its memos on from the first retry, against the plain one on random masks
// rich in stars, question marks and backslashes.
TEST(WildcardMatch, MemoisedScanAgreesWithPlainScan) {
  std::mt19937 rng(20261214);
  const std::string text_chars = "aab*\\";
  const std::string mask_chars = "aab**?\\";
  const auto pick = [&](const std::string& from, std::size_t max_length) {
    std::string s(rng() % (max_length + 1), ' ');
    for (char& c : s) c = from[rng() % from.size()];
    return s;
  };
  for (int i = 0; i < 200000; ++i) {
    const std::string text = pick(i % 2 ? text_chars.substr(0, 3) : text_chars, 24);
    const std::string mask = pick(i % 3 ? mask_chars.substr(0, 6) : mask_chars, 16);
    const bool plain = vorn::detail::wildcard_match_tuned(text, mask, vorn::detail::kNeverMemoise);
    ASSERT_EQ(vorn::detail::wildcard_match_tuned(text, mask, 0), plain) << text << " / " << mask;
    ASSERT_EQ(vorn::wildcard_match(text, mask), plain) << text << " / " << mask;
  }
}

}  // namespace
