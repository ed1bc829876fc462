// The native line search modules walk files with: where a line starts, the
// prefixes in either letter case, a prefix cut by the block's end.
#include "engine/core/runtime/line_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

size_t Find(const std::string& text, bool at_line_start, const std::vector<LinePrefix>& prefixes) {
  return FindLine({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, at_line_start, prefixes);
}

TEST(LineSearchTest, FindsTheFirstLineStartWithOneOfThePrefixes) {
  const std::vector<LinePrefix> walk = {{"(this file", true}, {"=ybegin ", false}, {"begin", true}, {"content-", true}};
  const std::string filler(40, 'x');  // puts the lines in later 16-byte steps
  struct Case {
    std::string text;
    bool at_line_start;
    size_t expected;
  } cases[] = {
      {"begin 644 a", true, 0},
      {"begin 644 a", false, 11},                           // no line start: the block starts inside a line
      {"x\nBEGIN 644", false, 2},                           // any letter case
      {"x\n=YBEGIN x\n=ybegin x", false, 12},               // letter case counts
      {"x\rbegin", false, 2},                               // a CR alone ends a line
      {"x\r\nContent-Type: a", false, 3},                   // CR LF
      {"a begin\nno\ncontent-", false, 11},                 // inside a line is no line start
      {std::string(47, 'x') + "\nbegin", false, 48},        // the line end the last byte of a step
      {filler + "\nbeg", false, 41},                        // cut by the block's end: may begin one
      {"x\nbeginning\n", false, 2},                         // a prefix, not a word
      {std::string("\0\xff\n(This file\n", 14), false, 3},  // binary bytes
      {"x\n", false, 2},
      {"", true, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Find(c.text, c.at_line_start, walk), c.expected) << c.text;
}

TEST(LineSearchTest, AnEmptyPrefixBeginsTheFirstLine) {
  EXPECT_EQ(Find("ab\ncd", false, {{"", false}}), 3u);
  EXPECT_EQ(Find("ab\ncd", true, {{"", false}}), 0u);
  EXPECT_EQ(Find("abcd", false, {{"", false}}), 4u);
}

}  // namespace
