// Queue folders: listings by pattern and state, file and subfolder steps,
// and concurrent listings that keep their own filters.
#include "gateway/queue/dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "gateway/queue/tests/queue_test_support.h"

namespace {
// The tests run CDir on real files in a scratch folder made for each test, where the first
// character of a name is what List filters on. Touch fills the folder, List adds to a vector, and
// Sorted puts the names in a fixed order, so that no test depends on the order in which the folder
// is read. The later tests follow the path a CDir holds as it enters, creates and leaves
// subfolders, and run two listings at once.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class DirTest : public ::testing::Test {
 protected:
  void Touch(const std::string& name) { WriteWhole(scratch_.path() + "/" + name, "x"); }
  TempFolder scratch_;
  CDir dir_{scratch_.path()};
};

TEST_F(DirTest, ListHonoursPatternAndMaximum) {
  for (const char* name : {"1a", "1b", "1c", "1d", "1e", "3a", "3b"}) Touch(name);
  std::vector<std::string> names;
  // Five names match but the maximum is three. Which three come back is left open, so only the
  // count and the first character are checked.
  dir_.List("1", 3, names, false);
  EXPECT_EQ(names.size(), 3u);
  for (const auto& n : names) EXPECT_EQ(n[0], '1');

  names.clear();
  // A maximum of 0 means no limit, and "1*" selects by the same first character as "1" does.
  dir_.List("1*", 0, names, false);
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{"1a", "1b", "1c", "1d", "1e"}));

  // List adds to what the vector holds, so "kept" survives; the last argument asks for full paths
  // instead of bare names.
  names = {"kept"};
  dir_.List("3", 0, names, true);
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{scratch_.path() + "/3a", scratch_.path() + "/3b", "kept"}));
}

// The star lets through the first characters 1 to 6 only: of the eleven files, those with 0, 7, 9,
// "~" and "+" are left out.
TEST_F(DirTest, StarAdmitsOnlyWorkingStates) {
  for (const char* name : {"0x", "1x", "2x", "3x", "4x", "5x", "6x", "7x", "9x", "~1x", "+1x"}) Touch(name);
  std::vector<std::string> names;
  dir_.List("*", 0, names, false);
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{"1x", "2x", "3x", "4x", "5x", "6x"}));
}

// The dot is compared as a first character like the others, so the folder's own "." and ".."
// entries come back too.
TEST_F(DirTest, DotPatternAdmitsDotEntries) {
  Touch(".c_stats");
  Touch("other");
  std::vector<std::string> names;
  dir_.List(".", 0, names, false);
  EXPECT_EQ(Sorted(names), (std::vector<std::string>{".", "..", ".c_stats"}));
}

TEST_F(DirTest, UnreadableFolderLeavesListUnchanged) {
  CDir missing(scratch_.path() + "/missing");
  std::vector<std::string> names{"a"};
  missing.List("*", 0, names, false);
  EXPECT_EQ(names, std::vector<std::string>{"a"});
}

TEST_F(DirTest, FileOperations) {
  // Removing a file that is not there counts as success, unlike Unlink below, which fails the
  // second time and takes a full path instead of a name.
  EXPECT_TRUE(dir_.RemoveFile("absent"));
  Touch("present");
  EXPECT_TRUE(dir_.FileExists("present"));
  EXPECT_TRUE(dir_.RemoveFile("present"));
  EXPECT_FALSE(dir_.FileExists("present"));
  EXPECT_EQ(dir_.FilePath("f"), scratch_.path() + "/f");

  Touch("g");
  EXPECT_TRUE(dir_.Unlink(scratch_.path() + "/g"));
  EXPECT_FALSE(dir_.Unlink(scratch_.path() + "/g"));
}

TEST_F(DirTest, SubfoldersAndParent) {
  // A failed EnterSubdir leaves the path alone, whereas CreateSubdir also enters what it creates,
  // so "a" and then "b" end in a/b.
  EXPECT_FALSE(dir_.EnterSubdir("a"));
  EXPECT_EQ(dir_.GetPath(), scratch_.path());
  EXPECT_TRUE(dir_.CreateSubdir("a"));
  EXPECT_TRUE(dir_.CreateSubdir("b"));
  EXPECT_EQ(dir_.GetPath(), scratch_.path() + "/a/b");
  EXPECT_TRUE(dir_.Parent());
  EXPECT_EQ(dir_.GetPath(), scratch_.path() + "/a");
  EXPECT_TRUE(dir_.Parent());
  EXPECT_TRUE(dir_.EnterSubdir("a"));

  // A creation that cannot succeed still moves the path.
  EXPECT_FALSE(dir_.CreateSubdir("missing/deeper"));
  EXPECT_EQ(dir_.GetPath(), scratch_.path() + "/a/missing/deeper");
  EXPECT_FALSE(dir_.Exists());

  // Parent works on the text of the path, so these folders need not exist; a path without a slash
  // has nothing to cut, and it fails with the path unchanged.
  CDir relative("a/b/c");
  relative.Parent();
  EXPECT_EQ(relative.GetPath(), "a/b");
  CDir bare("plain");
  EXPECT_FALSE(bare.Parent());
  EXPECT_EQ(bare.GetPath(), "plain");
}

// Each folder holds 50 files with its own first character. If the two listings shared a filter,
// one of them could miss names or admit none, and its count would differ from 50 in some of the
// 200 rounds.
TEST_F(DirTest, ConcurrentListingsKeepTheirOwnFilters) {
  TempFolder other;
  for (int i = 0; i < 50; ++i) {
    Touch("1f" + std::to_string(i));
    WriteWhole(other.path() + "/3g" + std::to_string(i), "x");
  }
  auto run = [](const std::string& path, const char* pattern, char expected, bool& ok) {
    CDir dir(path);
    ok = true;
    for (int round = 0; round < 200 && ok; ++round) {
      std::vector<std::string> names;
      dir.List(pattern, 0, names, false);
      ok = names.size() == 50 &&
           std::all_of(names.begin(), names.end(), [&](const std::string& n) { return n[0] == expected; });
    }
  };
  bool ok1 = false, ok2 = false;
  // std::thread copies its arguments, so std::ref is needed for the result to reach ok1; both
  // flags are read only after the joins.
  std::thread t1(run, scratch_.path(), "1", '1', std::ref(ok1));
  std::thread t2(run, other.path(), "*", '3', std::ref(ok2));
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}
}  // namespace
