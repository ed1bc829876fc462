// The lists file: records of a saved run read back, a byte-for-byte round
// trip, the two list sections apart, and a save killed mid-way.
#include "updater/frontend/unix_updater_lists.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "updater/frontend/tests/scratch_folder.h"
#include "updater/frontend/text_file.h"

namespace {

class ListsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path() + "/";
    std::ofstream(dir_ + "master.xml")
        << "<?xml version=\"1.0\"?>\n<UpdateFiles UpdateDate=\"13052004 1530\">\n"
           "<FileDescription Filename=\"base.avc\" UpdateType=\"base\" FileSize=\"10\" FileDate=\"01012004 1200\" "
           "ApplicationID=\"app\" ComponentID=\"comp\" FromAppVersion=\"1.0;2.0\"/>\n"
           "<FileDescription Filename=\"fix.bin\" UpdateType=\"patch\" FileSize=\"5\" FileDate=\"01012004 1200\"/>\n"
           "</UpdateFiles>\n";
    info_ = UpdateInfo(dir_ + "master.xml", {{"%Folder%", dir_}}, nullptr, nullptr);
    ASSERT_TRUE(info_.ParseDescriptionFile(1));
    info_.SetDescriptionEntry(MakeDescriptionFileInfo(dir_, "master.xml"));
    info_.SetApplicable(0, true);
    info_.SetApplicable(1, true);
    info_.SetRetranslationApplicable(0, true);
  }

  Unix_UpdaterLists Lists(bool mirror) { return Unix_UpdaterLists("7", "5.0", "Updater", nullptr, mirror, dir_); }
  std::string File() { return ReadWholeFile(dir_ + kListsFileName).value_or(""); }

  TempFolder scratch_;
  std::string dir_;
  UpdateInfo info_;
};

TEST_F(ListsFileTest, SaveThenReadBack) {
  Unix_UpdaterLists lists = Lists(false);
  EXPECT_FALSE(lists.Save(info_));  // never loaded
  EXPECT_EQ(File(), "");
  UpdaterListsData* data = lists.Get();
  UpdateFileInfo removed = info_.GetFileInfo(0);
  data->ChangedFiles = {{info_.GetFileInfo(0), kChangeModified}, {removed, kChangeRemoved}};
  data->ToLoadEntries = {info_.GetFileInfo(1)};
  ASSERT_TRUE(lists.Save(info_));
  const std::string text = File();
  EXPECT_NE(text.find("[RecentChangedFiles]\nentry0=0(master.xml)\nentry1=1(base.avc)\nentry2=2(fix.bin)\n"
                      "entry3=3(base.avc)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[RecentChangedFiles:1(base.avc)]\nFileName=base.avc\nParent=0(master.xml)\nLocalPath=" + dir_ +
                      "\nRelativeSrvPath="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ChangeStatus=Modified\nType=Base\nApplication=app\nComponent=comp\nToAppVersion=\n"),
            std::string::npos)
      << text;
  // Its namesake among the entries does not hide the removed file.
  EXPECT_NE(text.find("[RecentChangedFiles:3(base.avc)]\nFileName=base.avc\nParent=\n"), std::string::npos) << text;

  Unix_UpdaterLists again = Lists(false);
  UpdaterListsData* read = again.Get();
  ASSERT_EQ(read->ToLoadEntries.size(), 1u);
  EXPECT_EQ(read->ToLoadEntries[0].Filename, "fix.bin");
  ASSERT_EQ(read->PatchEntries.size(), 1u);
  EXPECT_EQ(read->PatchEntries[0].Filename, "fix.bin");
  // Saving what was read gives the same bytes.
  read->ChangedFiles = data->ChangedFiles;
  ASSERT_TRUE(again.Save(info_));
  EXPECT_EQ(File(), text);
}

TEST_F(ListsFileTest, MirrorListsLeaveUpdateListsAlone) {
  Unix_UpdaterLists update = Lists(false);
  update.Get();
  ASSERT_TRUE(update.Save(info_));
  const std::string updateText = File();
  Unix_UpdaterLists mirror = Lists(true);
  mirror.Get();
  ASSERT_TRUE(mirror.Save(info_));
  const std::string both = File();
  EXPECT_EQ(both.substr(0, updateText.size()), updateText);
  EXPECT_NE(both.find("[RecentRetranlatedFiles]\nentry0=0(master.xml)\nentry1=1(base.avc)\n"), std::string::npos);
  // Saving the update lists again leaves the mirror's records as they are.
  Unix_UpdaterLists update2 = Lists(false);
  update2.Get();
  ASSERT_TRUE(update2.Save(info_));
  // The rewritten update section moves behind the mirror's.
  const std::string now = File();
  const size_t mirrorAt = now.find("[RecentRetranlatedFiles]");
  ASSERT_NE(mirrorAt, std::string::npos);
  EXPECT_EQ(now.substr(mirrorAt, now.find("[RecentChangedFiles]") - mirrorAt),
            both.substr(both.find("[RecentRetranlatedFiles]")));
}

TEST_F(ListsFileTest, UnknownChangeAndUnwritableValuesLeaveTheFile) {
  Unix_UpdaterLists lists = Lists(false);
  lists.Get();
  ASSERT_TRUE(lists.Save(info_));
  const std::string before = File();
  UpdateFileInfo stranger;
  stranger.Filename = "stranger";
  lists.Get()->ChangedFiles = {{stranger, kChangeAdded}};
  EXPECT_FALSE(lists.Save(info_));
  stranger.Filename = "line\n[RecentChangedFiles]\nentry0=forged";
  lists.Get()->ChangedFiles = {{stranger, kChangeRemoved}};
  EXPECT_FALSE(lists.Save(info_));
  EXPECT_EQ(File(), before);
  // A load with no backup folder fails with a plain text.
  Unix_UpdaterLists nowhere("7", "5.0", "Updater", nullptr, false, "");
  EXPECT_THROW(nowhere.Get(), const char*);
}

// The rollback takes the descriptions' names read back as paths below the
// reserve and the bases: a record that could lead elsewhere is skipped.
TEST_F(ListsFileTest, UnsafeNamesReadBackAreSkipped) {
  auto record = [](const std::string& name, const std::string& file, const std::string& path,
                   const std::string& parent) {
    return "[RecentChangedFiles:" + name + "]\nFileName=" + file + "\nParent=" + parent + "\nLocalPath=" + path +
           "\nChangeStatus=Modified\nType=Desc\n";
  };
  struct Case {
    const char* what;
    std::string file, path;
    bool read;
  } cases[] = {
      {"plain", "master.xml", dir_, true},
      {"parent folder in the path", "master.xml", dir_ + "../etc/", false},
      {"folder in the name", "../master.xml", dir_, false},
      {"empty name", "", dir_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir_ + kListsFileName) << "[RecentChangedFiles]\nentry0=0(m)\nentry1=1(p)\n"
                                         << record("0(m)", c.file, c.path, "")
                                         << record("1(p)", c.file, c.path, "0(m)");
    Unix_UpdaterLists lists = Lists(false);
    UpdaterListsData* data = lists.Get();
    EXPECT_EQ(data->DescriptionEntry.Filename, c.read ? c.file : "");
    EXPECT_EQ(data->ChangedDescriptions.size(), c.read ? 1u : 0u);
  }
}

TEST_F(ListsFileTest, KillDuringSaveLeavesAWholeFile) {
  Unix_UpdaterLists first = Lists(false);
  first.Get();
  ASSERT_TRUE(first.Save(info_));
  const std::string small = File();
  first.Get()->ChangedFiles = {{info_.GetFileInfo(0), kChangeRemoved}, {info_.GetFileInfo(1), kChangeRemoved}};
  ASSERT_TRUE(first.Save(info_));
  const std::string large = File();
  for (int round = 0; round < 20; ++round) {
    pid_t child = fork();
    if (child == 0) {
      for (;;) {
        Unix_UpdaterLists lists = Lists(false);
        lists.Get()->ChangedFiles.clear();
        if (getpid() % 2 == 0)
          lists.Get()->ChangedFiles = {{info_.GetFileInfo(0), kChangeRemoved}, {info_.GetFileInfo(1), kChangeRemoved}};
        lists.Save(info_);
        lists.Get()->ChangedFiles.clear();
        lists.Save(info_);
      }
    }
    usleep(1000 + round * 700);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const std::string now = File();
    EXPECT_TRUE(now == small || now == large) << now;
  }
}

}  // namespace
