// The network core without a network: API states, settings, the cancel and
// pause check, remote data checks, the resume decision and the progress
// filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/testing/temp_folder.h"
#include "updater/model/tests/recording_log.h"
#include "updater/transfer/net_api.h"
#include "updater/transfer/net_core.h"
#include "updater/transfer/net_transfer.h"
#include "updater/transfer/tests/scripted_callbacks.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(NetInit(&log_), kNetOk); }
  void TearDown() override { NetDeinit(); }
  RecordingLog log_;
};

TEST_F(ApiTest, InitTwiceKeepsTheFirstCoreAndDeinitEndsIt) {
  ASSERT_EQ(NetSetLocalPath("/tmp"), kNetOk);
  EXPECT_EQ(NetInit(nullptr), kNetAlreadyInited);
  EXPECT_THAT(log_.All(), HasSubstr("local path to store files on disk is set to '/tmp'"));
  EXPECT_EQ(NetDeinit(), kNetOk);
  NetFileRequest request;
  EXPECT_EQ(NetGetFile(&request), kNetNotInited);
  EXPECT_EQ(NetSetURL("http://127.0.0.1/", false), kNetNotInited);
  EXPECT_EQ(NetDeinit(), kNetNotInited);
  ASSERT_EQ(NetInit(&log_), kNetOk);
}

TEST_F(ApiTest, SettersRefuseBadArguments) {
  EXPECT_EQ(NetSetProgressObject(nullptr), kNetWrongUsage);
  EXPECT_EQ(NetSetIdentity(nullptr), kNetWrongUsage);
  EXPECT_EQ(NetSetIdentity("agent\r\nX-Evil: 1"), kNetWrongUsage);
  EXPECT_EQ(NetSetLocalPath(nullptr), kNetWrongUsage);
  NetAuthInfo auth;
  EXPECT_EQ(NetSetAuthInfo(&auth), kNetWrongUsage);
  EXPECT_EQ(NetSetAuthInfo(nullptr), kNetWrongUsage);

  char dotted[] = "10.0.0.1";
  char dotless[] = "proxy";
  NetProxyInfo proxy;
  proxy.address = dotted;
  proxy.port = 3128;
  EXPECT_EQ(NetSetProxy(&proxy), kNetOk);
  EXPECT_THAT(log_.All(), Not(HasSubstr("Resolving")));
  proxy.address = dotless;
  EXPECT_EQ(NetSetProxy(&proxy), kNetWrongUsage);
  proxy.address = dotted;
  proxy.port = 0;
  EXPECT_EQ(NetSetProxy(&proxy), kNetWrongUsage);
  EXPECT_EQ(NetSetProxy(nullptr), kNetWrongUsage);
  EXPECT_EQ(NetSetURL("gopher://x/", false), kNetWrongUsage);
  EXPECT_THAT(log_.All(), HasSubstr("NetError: wrong network module usage detected"));
}

TEST_F(ApiTest, PasswordsNeverReachTheLog) {
  char user[] = "proxyuser";
  char password[] = "proxysecret";
  NetAuthInfo auth;
  auth.user = user;
  auth.password = password;
  ASSERT_EQ(NetSetAuthInfo(&auth), kNetOk);
  ASSERT_EQ(NetSetURL("ftp://bob:originsecret@127.0.0.1:1/pub", false), kNetOk);
  ASSERT_EQ(NetSetURL("ftp://bob:originsecret@127.0.0.1:1/pub", false), kNetOk);
  EXPECT_THAT(log_.All(), HasSubstr("got the same url, skipping re-initialization"));
  EXPECT_THAT(log_.All(), Not(HasSubstr("secret")));
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(core_.Init(&log_), kNetOk);
    ASSERT_EQ(core_.SetLocalPath(folder_.c_str()), kNetOk);
    core_.SetProgressObject(&callbacks_);
  }

  void WriteLocal(const std::string& name, size_t size, time_t time) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << std::string(size, 'x');
    const timespec times[2] = {{time, 0}, {time, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  RecordingLog log_;
  netCore core_;
  ScriptedCallbacks callbacks_;
  const TempFolder temp_{"netcore"};
  const std::string folder_ = temp_.path();
};

// A transport that records what the cancel check does to it.
class ProbeTransport : public netTransfer {
 public:
  using netTransfer::netTransfer;
  NetError GetFileInfo(bool) override { return kNetOk; }
  NetError GetFile() override { return kNetOk; }
  int DoCancel() override { return ++cancels; }
  int OnPause() override { return ++pauses; }
  int OnResume() override { return ++resumes; }
  void PauseSleep() override { ++sleeps; }
  int cancels = 0, pauses = 0, resumes = 0, sleeps = 0;
};

TEST_F(CoreTest, CancelCheckFollowsTheAnswers) {
  struct Case {
    std::deque<int> answers;
    bool cancel_allowed;
    int result;
    int cancels, pauses, resumes, sleeps;
  } cases[] = {
      {{0}, true, 0, 0, 0, 0, 0},
      {{1}, true, kNetCancelled, 1, 0, 0, 0},
      {{1}, false, 0, 0, 0, 0, 0},
      {{3, 3, 4}, true, 0, 0, 1, 1, 2},
      {{3, 1}, true, kNetCancelled, 1, 1, 0, 1},
      {{3, 2}, true, kNetWrongUsage, 0, 1, 0, 1},
      {{2}, true, kNetWrongUsage, 0, 0, 0, 0},
      {{5}, true, kNetWrongUsage, 0, 0, 0, 0},
      {{4}, true, kNetWrongUsage, 0, 0, 0, 0},
      {{-1}, true, kNetWrongUsage, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ProbeTransport transport(&core_);
    callbacks_.answers = c.answers;
    EXPECT_EQ(RunCancelCheck(&callbacks_, c.cancel_allowed, &transport), c.result);
    EXPECT_EQ(transport.cancels, c.cancels);
    EXPECT_EQ(transport.pauses, c.pauses);
    EXPECT_EQ(transport.resumes, c.resumes);
    EXPECT_EQ(transport.sleeps, c.sleeps);
    EXPECT_TRUE(callbacks_.answers.empty());
  }
  EXPECT_EQ(RunCancelCheck(nullptr, true, nullptr), 0);
}

TEST_F(CoreTest, SetFileStatsTakesOrRefusesTheServerData) {
  std::filesystem::create_directories(folder_ + "/base/a");
  WriteLocal("base/a/file.bin", 10, 1000);
  NetFileRequest request;
  request.path = "/a/file.bin";
  ASSERT_EQ(core_.SetURL((folder_ + "/base").c_str(), false), kNetOk);
  ASSERT_EQ(core_.GetFileInfo(&request, false), kNetOk);
  EXPECT_EQ(request.size, 10u);
  EXPECT_EQ(request.time, 1000u);
  core_.File()->rsize = 0;
  core_.File()->rtime = 0;
  ProbeTransport transport(&core_);
  EXPECT_EQ(transport.SetFileStats(1000, 784887151), kNetOk);
  EXPECT_EQ(core_.File()->rsize, 1000u);
  EXPECT_EQ(core_.File()->rtime, 784887151u);
  core_.File()->rsize = 999;
  EXPECT_EQ(transport.SetFileStats(1000, 784887151), kNetFileMismatch);
  EXPECT_EQ(core_.File()->rsize, 999u);
  EXPECT_EQ(transport.SetFileStats(999, 5), kNetFileMismatch);
  EXPECT_EQ(core_.File()->rtime, 784887151u);
  ASSERT_EQ(transport.ComposeRemotePath(), kNetOk);
  EXPECT_EQ(transport.RemotePath(), folder_ + "/base/a/file.bin");
}

TEST_F(CoreTest, CompleteLocalFileIsSkippedWithoutNetworkTraffic) {
  // Port 1 on the loopback: any connection attempt would fail.
  ASSERT_EQ(core_.SetURL("http://127.0.0.1:1/", false), kNetOk);
  WriteLocal("done.bin", 300, 784887151);
  NetFileRequest request;
  request.path = "done.bin";
  request.size = 300;
  request.time = 784887151;
  EXPECT_EQ(core_.GetFile(&request), kNetOk);
  EXPECT_THAT(log_.All(), HasSubstr("local file size equals remote size, download skipped"));
  EXPECT_THAT(log_.All(), Not(HasSubstr("connecting to")));

  WriteLocal("long.bin", 400, 784887151);
  request.path = "long.bin";
  EXPECT_EQ(core_.GetFile(&request), kNetFileMismatch);

  // The same size with another time is another file: fetched again (and
  // here the fetch fails to connect).
  WriteLocal("old.bin", 300, 1000);
  request.path = "old.bin";
  EXPECT_EQ(core_.GetFile(&request), kNetConnectFailed);
  EXPECT_THAT(log_.All(), HasSubstr("fetching it whole"));
  // A failed fetch leaves the other version's time alone, so the next
  // attempt still sees it as another version and does not resume it.
  struct stat info {};
  ASSERT_EQ(stat((folder_ + "/old.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 1000);
}

TEST_F(CoreTest, LocalhostNeedsNoLookUpAndProxiesResolveForUs) {
  ASSERT_EQ(core_.SetURL("http://localhost:8080/u", false), kNetOk);
  EXPECT_EQ(core_.Url()->address, "127.0.0.1");
  EXPECT_EQ(core_.Url()->Authority(80), "localhost:8080");
  char address[] = "127.0.0.1";
  NetProxyInfo proxy;
  proxy.address = address;
  proxy.port = 3128;
  ASSERT_EQ(core_.SetProxy(&proxy), kNetOk);
  // Behind a proxy the host name is the proxy's to resolve.
  ASSERT_EQ(core_.SetURL("http://updates.example.test/u", false), kNetOk);
  EXPECT_EQ(core_.Url()->address, "");
  EXPECT_TRUE(core_.Url()->proxy);
  EXPECT_THAT(log_.All(), Not(HasSubstr("Resolving server updates.example.test")));
}

TEST_F(CoreTest, SecondOperationWhileOneRunsIsRefused) {
  // The cancel check runs inside the transport; a nested request must fail.
  struct Nested : ScriptedCallbacks {
    netCore* core = nullptr;
    NetError nested = kNetOk;
    int OnRequest(int) override {
      NetFileRequest request;
      request.path = "x";
      if (nested == kNetOk) nested = core->GetFileInfo(&request, true);
      return 1;
    }
  } nested;
  nested.core = &core_;
  core_.SetProgressObject(&nested);
  ASSERT_EQ(core_.SetURL(folder_.c_str(), false), kNetOk);
  NetFileRequest request;
  request.path = "missing.bin";
  WriteLocal("source.bin", 10, 1000);
  request.path = "source.bin";
  ASSERT_EQ(core_.SetLocalPath((folder_ + "/out").c_str()), kNetOk);
  std::filesystem::create_directory(folder_ + "/out");
  EXPECT_EQ(core_.GetFile(&request), kNetCancelled);
  EXPECT_EQ(nested.nested, kNetInternal);
}

TEST(ProgressFilter, TurnsByteCountsIntoPercent) {
  ScriptedCallbacks callbacks;
  Message early(kMessageProgress, 100);
  callbacks.CallbackInterface::OnProgress(&early);
  EXPECT_TRUE(callbacks.messages.empty());
  Message stage(kMessageStageStart, 14);
  callbacks.CallbackInterface::OnProgress(&stage);
  ASSERT_EQ(callbacks.messages.size(), 1u);
  EXPECT_EQ(callbacks.messages[0].GetCode(), 14);

  callbacks.messages.clear();
  callbacks.StartProgress(1000);
  for (int bytes : {250, 250, 500}) {
    Message progress(kMessageProgress, bytes);
    callbacks.CallbackInterface::OnProgress(&progress);
  }
  ASSERT_EQ(callbacks.messages.size(), 3u);
  EXPECT_EQ(callbacks.messages[0].GetCode(), 25);
  EXPECT_EQ(callbacks.messages[0].GetText(), "1000/250");
  EXPECT_EQ(callbacks.messages[1].GetCode(), 50);
  EXPECT_EQ(callbacks.messages[2].GetCode(), 100);
  EXPECT_EQ(callbacks.messages[2].GetText(), "1000/1000");
}

}  // namespace
