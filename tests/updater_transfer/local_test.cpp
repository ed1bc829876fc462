// Sources that are local or mounted folders: plain paths and smb://
// addresses read below the local file system.
#include "tests/updater_transfer/transfer_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using LocalSourceTest = NetModuleTest;

TEST_F(LocalSourceTest, PlainPathsAndSmbAddressesAreLocalFolders) {
  const std::string bytes = Publish("dir/f.bin", 250000);
  NetFileRequest request;
  ASSERT_EQ(Fetch(www_, "dir/f.bin", false, &request), kNetOk);
  EXPECT_EQ(request.size, 250000u);
  EXPECT_EQ(request.time, static_cast<uint32_t>(kServedTime));
  EXPECT_EQ(Local("f.bin"), bytes);
  std::filesystem::remove(LocalPath("f.bin"));
  // The host of an smb address plays no part: its path is read locally.
  ASSERT_EQ(Fetch("smb://fileserver" + www_ + "/dir", "f.bin"), kNetOk);
  EXPECT_EQ(Local("f.bin"), bytes);
}

TEST_F(LocalSourceTest, MissingMismatchedAndUnwritable) {
  Publish("f.bin", 300);
  EXPECT_EQ(Fetch(www_, "missing.bin"), kNetNotFound);
  EXPECT_THAT(log_.All(), Not(HasSubstr("GFI()")));

  ASSERT_EQ(NetSetLocalPath(out_.c_str()), kNetOk);
  NetFileRequest request;
  request.path = "f.bin";
  request.size = 300;
  request.time = kServedTime + 1;
  EXPECT_EQ(NetGetFile(&request), kNetFileMismatch);
  EXPECT_THAT(log_.All(), HasSubstr("size or time data from server mismatch"));

  ASSERT_EQ(NetSetLocalPath((out_ + "/no/such/folder").c_str()), kNetOk);
  request.time = kServedTime;
  EXPECT_EQ(NetGetFile(&request), kNetFileIo);
}

TEST_F(LocalSourceTest, ResumeWritesTheRestAtItsOffsets) {
  const std::string bytes = Publish("f.bin", 300);
  WriteText(LocalPath("f.bin"), std::string(100, 'z'));
  SetFileTime(LocalPath("f.bin"), kServedTime);
  ASSERT_EQ(Fetch(www_, "f.bin"), kNetOk);
  EXPECT_EQ(Local("f.bin"), std::string(100, 'z') + bytes.substr(100));
}

TEST_F(LocalSourceTest, CancelStopsTheCopy) {
  Publish("big.bin", 5 << 20);
  CancelAfter(1);
  EXPECT_EQ(Fetch(www_, "big.bin"), kNetCancelled);
  EXPECT_LT(Local("big.bin").size(), 5u << 20);
}

}  // namespace
