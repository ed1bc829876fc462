// Detection names with inherited parts, and the name masks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/bases/base_object.h"
#include "engine/core/runtime/core.h"
#include "engine/core/scan/names.h"

namespace {

// A core with one base whose names block holds the given lines, laid out as
// the loader leaves it: a line-end byte in front, every line ended by NUL.
class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(core_construct(core)); }

  // The returned pointers hold only while the base stays in core.loaded_bases; clearing that list
  // frees the block they point into.
  std::vector<const char*> Load(const std::vector<std::string>& lines) {
    auto base = std::make_unique<BaseObject>();
    base->names.push_back('\n');
    // Offsets are kept instead of pointers, because the vector may move its bytes whenever it
    // grows.
    std::vector<size_t> starts;
    for (const std::string& line : lines) {
      starts.push_back(base->names.size());
      base->names.insert(base->names.end(), line.begin(), line.end());
      base->names.push_back('\0');
    }
    base->names.push_back('\0');
    std::vector<const char*> refs;
    for (size_t at : starts) refs.push_back(base->names.data() + at);
    // Moving the unique_ptr leaves the BaseObject where it is, so the pointers taken just above
    // remain valid.
    core.loaded_bases.push_back(std::move(base));
    return refs;
  }

  std::string Name(const char* ref) {
    char buffer[scan::kDetectionNameSize];
    return scan::make_detection_name(core, buffer, ref);
  }

  ScanEngineCore core;
};

TEST_F(NamesTest, LinesInheritPartsOfEarlierLines) {
  // Each leading dot asks for one inherited part. "...deep" needs three: "Plain" and "Name" come
  // from "Plain.Name", but that line has no third part, so "w" comes from ".z.w" further up.
  const auto refs = Load({"a.x", "..c", ".y", "# a comment", "#", ".z.w", "Plain.Name", "...deep", "a"});
  EXPECT_EQ(Name(refs[0]), "a.x");
  EXPECT_EQ(Name(refs[1]), "a.x.c");
  EXPECT_EQ(Name(refs[2]), "a.y");
  EXPECT_EQ(Name(refs[3]), "a.y");  // a comment names the line before it
  EXPECT_EQ(Name(refs[5]), "a.z.w");
  EXPECT_EQ(Name(refs[6]), "Plain.Name");
  // Each part comes from the nearest line that has it.
  EXPECT_EQ(Name(refs[7]), "Plain.Name.w.deep");
  EXPECT_EQ(Name(refs[8]), "a");
}

TEST_F(NamesTest, DotLineInheritsTheFirstPart) {
  const auto refs = Load({"a", ".b"});
  EXPECT_EQ(Name(refs[1]), "a.b");
}

TEST_F(NamesTest, SearchEndsAtTheFirstLineWithWhatWasBuilt) {
  const auto first = Load({".lonely"});
  EXPECT_EQ(Name(first[0]), "lonely");
  // This frees the first base, so first[0] must not be used below, and the next search has only
  // the second base to look in.
  core.loaded_bases.clear();
  const auto refs = Load({"x", "..deep"});
  // "x" could give the first part, yet the result is not "x.deep": when the second part is not
  // found, the first is not added either.
  EXPECT_EQ(Name(refs[1]), "deep");  // no earlier line has a second part
}

TEST_F(NamesTest, LongNamesComeOutEmpty) {
  // 502 characters is the longest name that comes out; one more gives an empty string, not a
  // shortened name.
  const auto refs = Load({std::string(503, 'n'), std::string(502, 'm')});
  EXPECT_EQ(Name(refs[0]), "");
  EXPECT_EQ(Name(refs[1]), std::string(502, 'm'));
  EXPECT_EQ(Name(std::string(503, 'o').c_str()), "");
}

TEST_F(NamesTest, OwnNamesPassUnchanged) {
  Load({"a.x"});
  // These pointers lie outside the loaded names block, so their dots and slashes are not taken as
  // parts.
  EXPECT_EQ(Name("/tmp/file.zip/entry"), "/tmp/file.zip/entry");
  EXPECT_EQ(Name("Mail Bomb"), "Mail Bomb");
  EXPECT_EQ(Name(nullptr), "");
}

TEST(NameMasks, StarDotStarMatchesEverything) {
  std::vector<std::string> list;
  EXPECT_EQ(scan::mask_list_add(list, "*.*"), 1);
  // The dot is stored as a star, so "README", which has no dot, matches too.
  EXPECT_EQ(list[0], "***");
  EXPECT_EQ(scan::mask_match(list, "README"), 1);
  EXPECT_EQ(scan::mask_match(list, "archive.zip"), 1);
  // A null mask empties the list instead of leaving it as it was.
  EXPECT_EQ(scan::mask_list_add(list, nullptr), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(scan::mask_list_add(list, ""), 0);
}

TEST(NameMasks, MasksAreKeptInTheNameForm) {
  std::vector<std::string> list;
  scan::mask_list_add(list, "*.EXE");
  EXPECT_EQ(list[0], "*.exe");
  EXPECT_EQ(scan::mask_match(list, "SETUP.EXE"), 1);
  EXPECT_EQ(scan::mask_match(list, "setup.com"), 0);
  scan::mask_list_add(list, "Dir.*/x");
  // The ".*" becomes "**" here as well, but the capital in "Dir" is kept, while "*.EXE" was
  // lowered.
  EXPECT_EQ(list[1], "Dir**/x");
}

TEST(NameMasks, WildcardMatching) {
  struct Case {
    const char* name;
    const char* mask;
    int expected;
  } cases[] = {
      {"abc", "abc", 1},     {"abc", "a?c", 1},      {"ac", "a?c", 0},      {"abc", "a*", 1},
      {"abc", "*c", 1},      {"abc", "*b*", 1},      {"abc", "*d*", 0},     {"abc", "[a-c]bc", 1},
      {"dbc", "[a-c]bc", 0}, {"dbc", "[!a-c]bc", 1}, {"abc", "[!a]bc", 0},  {"", "*", 1},
      {"x", "", 0},          {"a.b.c", "*.c", 1},    {"abcabc", "*abc", 1}, {"aXb", "a[XY]b", 1},
  };
  // "*abc" on "abcabc" shows that a star must be able to widen: an "abc" matched at the start
  // leaves three characters over, so the star has to take those first three.
  for (const Case& c : cases)
    EXPECT_EQ(scan::mask_wildcard_match(c.name, c.mask), c.expected) << c.name << " " << c.mask;
}

}  // namespace
