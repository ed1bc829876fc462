// FTP downloads from vsftpd in passive and active mode, from pyftpdlib
// naming another address in PASV, and from a scripted peer.
#include <sys/stat.h>

#include <filesystem>

#include "tests/updater_transfer/servers.h"
#include "tests/updater_transfer/transfer_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FtpTest : public NetModuleTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!CanRunVsftpd()) GTEST_SKIP() << "vsftpd needs root";
    NetModuleTest::SetUp();
  }
  std::string Protocol() const { return ReadText(folder_ / "vsftpd/protocol.log"); }
};

TEST_P(FtpTest, FetchesTwoFilesOverOneLoginAndResumes) {
  const bool active = GetParam();
  const std::string a = Publish("pub/a.bin", 300000, 1);
  const std::string b = Publish("pub/b/b.bin", 5000, 2);
  VsftpdServer vsftpd(folder_, www_);
  ASSERT_TRUE(vsftpd.up());
  NetFileRequest request;
  ASSERT_EQ(Fetch(vsftpd.url("ftp", "/pub/"), "a.bin", active, &request), kNetOk);
  EXPECT_EQ(request.size, 300000u);
  EXPECT_EQ(request.time, static_cast<uint32_t>(kServedTime));
  EXPECT_EQ(Local("a.bin"), a);
  ASSERT_EQ(Fetch(vsftpd.url("ftp", "/pub/"), "b/b.bin", active), kNetOk);
  EXPECT_EQ(Local("b.bin"), b);

  // A partial file with the remote time is resumed where it ends.
  WriteText(LocalPath("a.bin"), a.substr(0, 4096));
  SetFileTime(LocalPath("a.bin"), kServedTime);
  ASSERT_EQ(Fetch(vsftpd.url("ftp", "/pub/"), "a.bin", active), kNetOk);
  EXPECT_EQ(Local("a.bin"), a);

  EXPECT_EQ(Fetch(vsftpd.url("ftp", "/pub/"), "missing.bin", active), kNetNotFound);
  NetDeinit();
  const std::string protocol = Protocol();
  EXPECT_EQ(CountOf(protocol, "\"USER anonymous\""), 1u);
  EXPECT_THAT(protocol, HasSubstr("\"REST 4096\""));
  EXPECT_THAT(protocol, HasSubstr(active ? "\"PORT 127,0,0,1," : "\"PASV\""));
  EXPECT_THAT(protocol, HasSubstr("\"NOOP\""));
  EXPECT_THAT(protocol, HasSubstr("\"QUIT\""));
}

TEST_P(FtpTest, RefusedLoginAndCancelMidTransfer) {
  const bool active = GetParam();
  Publish("big.bin", 30 << 20);
  const std::string small = Publish("small.bin", 1000);
  VsftpdServer vsftpd(folder_, www_);
  ASSERT_TRUE(vsftpd.up());
  const std::string login = "ftp://bob:hush@127.0.0.1:" + std::to_string(vsftpd.port()) + "/";
  EXPECT_EQ(Fetch(login, "small.bin", active), kNetServerAuth);
  EXPECT_THAT(log_.All(), Not(HasSubstr("hush")));

  CancelAfter(1);
  EXPECT_EQ(Fetch(vsftpd.url("ftp"), "big.bin", active), kNetCancelled);
  struct stat info {};
  ASSERT_EQ(stat(LocalPath("big.bin").c_str(), &info), 0);
  EXPECT_LT(info.st_size, 30 << 20);
  // The session survives the abort and serves the next file.
  callbacks_.answer_after_bytes = 1L << 62;
  ASSERT_EQ(Fetch(vsftpd.url("ftp"), "small.bin", active), kNetOk);
  EXPECT_EQ(Local("small.bin"), small);
  // The cancelled transfer was aborted before the next one started.
  const std::string protocol = Protocol();
  const size_t abort = protocol.find("ABOR\"");
  ASSERT_NE(abort, std::string::npos);
  EXPECT_LT(abort, protocol.find("RETR /small.bin"));
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Active" : "Passive"; });

using FtpPeerTest = NetModuleTest;

TEST_F(FtpPeerTest, PasvAddressOtherThanTheServerIsNotFollowed) {
  const std::string bytes = Publish("f.bin", 70000);
  MasqueradingFtpServer server(folder_, www_);
  ASSERT_TRUE(server.up());
  ASSERT_EQ(NetSetTimeout(3), kNetOk);
  EXPECT_EQ(Fetch(server.url("ftp"), "f.bin"), kNetOk);
  EXPECT_EQ(Local("f.bin"), bytes);
  EXPECT_THAT(log_.All(), HasSubstr("pasv names '10.255.255.1'"));
  EXPECT_THAT(log_.All(), Not(HasSubstr("connecting to 10.255.255.1")));
}

// A data connection that trickles meets the transfer's deadline, as over
// HTTP: each read is quick, the whole is not.
TEST_F(FtpPeerTest, TricklingDataConnectionMeetsTheTransferDeadline) {
  Publish("f.bin", 1000);
  ScriptServer trickle(folder_, "ftp_script.py", "trickle", www_ + "/f.bin");
  ASSERT_TRUE(trickle.up());
  ASSERT_EQ(NetSetTransferLimits(1 << 20, 1), kNetOk);
  EXPECT_EQ(Fetch(trickle.url("ftp"), "f.bin"), kNetDeadline);
  EXPECT_THAT(log_.All(), HasSubstr("did not end within its deadline"));
}

TEST_F(FtpPeerTest, DataConnectionClosedEarlyKeepsWhatCame) {
  const std::string bytes = Publish("f.bin", 1000);
  ScriptServer shorty(folder_, "ftp_script.py", "short", www_ + "/f.bin");
  ASSERT_TRUE(shorty.up());
  EXPECT_EQ(Fetch(shorty.url("ftp"), "f.bin"), kNetSocketIo);
  EXPECT_EQ(Local("f.bin"), bytes.substr(0, 900));
  // QUIT is answered after everything sent before it was read.
  EXPECT_EQ(NetDeinit(), kNetOk);
  // The greeting came in one multi-line reply; every transfer ends in ABOR.
  EXPECT_THAT(shorty.Recorded(), HasSubstr("ABOR"));
  EXPECT_THAT(shorty.Recorded(), HasSubstr("size f.bin"));
}

}  // namespace
