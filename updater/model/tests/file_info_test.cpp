// Update file entries: their defaults, equality and copies, and the string
// maps.
#include <gtest/gtest.h>

#include "updater/model/map_string_string.h"
#include "updater/model/map_string_vstring.h"
#include "updater/model/update_info.h"

namespace {

using FileInfo = UpdateInfo::FileInfo;

// Baseline for the comparison and copy tests. Its main fields hold values other than the defaults,
// and the comparison cases each alter a copy, so a changed result comes from that case alone.
FileInfo Sample() {
  FileInfo info;
  info.ApplicationID = "1";
  info.ComponentID = "AVBases";
  info.UpdateType = kUpdateTypeBase;
  info.Filename = "daily.zeb";
  info.RelativeSrvPath = "bases/";
  info.LocalPath = "/var/db/bases/";
  info.LocalPathTemplate = "%BaseFolder%";
  info.FileSign = std::string(58, 'S');
  info.FileSize = 1000;
  info.FileDate = "13052004 1530";
  return info;
}

TEST(UpdateFileEntry, DefaultsAreTheDocumentedOnes) {
  FileInfo info;
  EXPECT_EQ(info.UpdateType, kUpdateTypeNone);
  EXPECT_TRUE(info.UpdateObligation);
  // Sizes and list positions are never negative, so -1 keeps an unset value apart from an empty
  // file or from index 0.
  EXPECT_EQ(info.FileSize, -1);
  EXPECT_EQ(info.ParentIndex, -1);
  EXPECT_EQ(info.UpdateSeqNmb, 0);
  EXPECT_FALSE(info.RestartExecute || info.RestartSystem || info.StopComponent);
  EXPECT_TRUE(info.Filename.empty() && info.LocalPathTemplate.empty() && info.FileDate.empty());
  EXPECT_TRUE(info.Difference.empty() && info.OS.empty() && info.FromAppVersion.empty() && info.LocLang.empty());
}

// Neither relation implies the other: a new RelativeSrvPath leaves two entries equal but no longer
// the same file, while a new FileSign makes them unequal yet still the same file.
TEST(UpdateFileEntry, EqualityIgnoresWhereTheFileComesFromAndSameFileIgnoresTheVersion) {
  const FileInfo base = Sample();
  struct Case {
    const char* change;
    // A plain function pointer, so the lambdas in the table must capture nothing.
    void (*apply)(FileInfo&);
    bool equal;
    bool same_file;
  } cases[] = {
      {"RelativeSrvPath", [](FileInfo& f) { f.RelativeSrvPath = "other/"; }, true, false},
      {"Comment", [](FileInfo& f) { f.Comment = "x"; }, true, true},
      {"UpdateSeqNmb", [](FileInfo& f) { f.UpdateSeqNmb = 7; }, true, true},
      {"ParentIndex and versions",
       [](FileInfo& f) {
         f.ParentIndex = 3;
         f.FromAppVersion.push_back("5.0");
       },
       true, true},
      {"LocalPathTemplate", [](FileInfo& f) { f.LocalPathTemplate = "%Folder%"; }, false, true},
      {"FileSign", [](FileInfo& f) { f.FileSign = std::string(58, 'T'); }, false, true},
      {"FileSize", [](FileInfo& f) { f.FileSize = 1001; }, false, true},
      {"FileDate", [](FileInfo& f) { f.FileDate = "14052004 1530"; }, false, true},
      {"case of Filename", [](FileInfo& f) { f.Filename = "Daily.zeb"; }, false, false},
      {"LocalPath", [](FileInfo& f) { f.LocalPath = "/var/db/other/"; }, false, false},
      {"ComponentID", [](FileInfo& f) { f.ComponentID = "Updater"; }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    FileInfo changed = base;
    c.apply(changed);
    EXPECT_EQ(changed == base, c.equal);
    EXPECT_EQ(changed.IsSameFile(base), c.same_file);
  }
}

TEST(UpdateFileEntry, CopiesAreDeep) {
  FileInfo original = Sample();
  // Three differences let the test change the middle one and still compare an untouched one, index
  // 2.
  for (int i = 0; i < 3; ++i) {
    DifferenceInfo diff;
    diff.DiffFile.Filename = "d" + std::to_string(i);
    original.Difference.push_back(diff);
  }
  original.OS.push_back({"Linux", {"2.4", "2.6"}});
  original.OS.push_back({"FreeBSD", {}});
  FileInfo copy = original;
  // The copy is changed at three depths: a string in a nested entry, a nested list that grows from
  // 2 to 3, and the outer list that shrinks from 2 to 1. The original must keep "d1", 2 and 2.
  copy.Difference[1].DiffFile.Filename = "changed";
  copy.OS[0].Versions.push_back("3.0");
  copy.OS.pop_back();
  EXPECT_EQ(original.Difference[1].DiffFile.Filename, "d1");
  EXPECT_EQ(original.OS.size(), 2u);
  EXPECT_EQ(original.OS[0].Versions.size(), 2u);
  EXPECT_FALSE(copy.Difference[1] == original.Difference[1]);
  EXPECT_TRUE(copy.Difference[2] == original.Difference[2]);
}

TEST(StringMaps, SetReplacesAndKeysAreOrderedBytes) {
  MapStringStringWrapper folders;
  folders.Set("%PatchFolder%", "/p");
  folders.Set("%Folder%", "/f");
  folders.Set("%BaseFolder%", "/b1");
  folders.Set("%BaseFolder%", "/b2");
  folders.Set("%basefolder%", "/lower");
  std::vector<std::string> keys;
  for (const auto& [key, value] : folders) keys.push_back(key);
  // Upper-case letters come before lower-case ones in byte order, so "%basefolder%" sorts last and
  // is a key of its own beside "%BaseFolder%".
  EXPECT_EQ(keys, (std::vector<std::string>{"%BaseFolder%", "%Folder%", "%PatchFolder%", "%basefolder%"}));
  EXPECT_EQ(folders.find("%BaseFolder%")->second, "/b2");

  MapStringVStringWrapper settings;
  settings.Set("ZOZ", {});
  settings.Set("Updater", {"a"});
  settings.Set("Updater", {"b", "c"});
  // Two keys after three calls: the second Set for "Updater" replaced the list, so "a" is gone
  // rather than joined by "b" and "c".
  EXPECT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings["Updater"], (std::vector<STRING>{"b", "c"}));
}

}  // namespace
