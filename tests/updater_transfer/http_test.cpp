// HTTP downloads from nginx and from scripted peers: keep-alive, statuses,
// resume, restarts, cut bodies, time-outs and cancel.
#include <sys/stat.h>

#include "tests/updater_transfer/servers.h"
#include "tests/updater_transfer/transfer_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using HttpTest = NetModuleTest;

TEST_F(HttpTest, DownloadsOverOneKeptConnection) {
  const std::string a = Publish("pub/a.bin", 150000, 1);
  const std::string b = Publish("pub/sub/b.bin", 3000, 2);
  NginxServer nginx(folder_, www_);
  ASSERT_TRUE(nginx.up());
  NetFileRequest request;
  ASSERT_EQ(Fetch(nginx.url("http", "/pub"), "a.bin", false, &request), kNetOk);
  EXPECT_EQ(request.size, 150000u);
  EXPECT_EQ(request.time, static_cast<uint32_t>(kServedTime));
  EXPECT_EQ(Local("a.bin"), a);
  ASSERT_EQ(Fetch(nginx.url("http", "/pub"), "/sub/b.bin"), kNetOk);
  EXPECT_EQ(Local("b.bin"), b);
  // HEAD and GET of both files went over the first connection.
  EXPECT_EQ(CountOf(log_.All(), "connecting to"), 1u);
  // The downloaded file carries the remote time, which is what lets a later
  // run resume it.
  struct stat info {};
  ASSERT_EQ(stat(LocalPath("a.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, kServedTime);
  EXPECT_FALSE(callbacks_.requests.empty());
}

TEST_F(HttpTest, StatusesMapToTheirResults) {
  Publish("a.bin", 10);
  Publish("secret/s.bin", 20);
  NginxServer nginx(folder_, www_);
  ASSERT_TRUE(nginx.up());
  const std::string with_login = "http://upd:pw@127.0.0.1:" + std::to_string(nginx.port());
  const std::string wrong_login = "http://upd:nope@127.0.0.1:" + std::to_string(nginx.port());
  const ReservedPort closed;
  struct Case {
    std::string url;
    const char* path;
    NetError result;
  } cases[] = {
      {nginx.url("http"), "missing.bin", kNetNotFound},
      {nginx.url("http"), "secret/s.bin", kNetServerAuth},
      {wrong_login, "secret/s.bin", kNetServerAuth},
      {with_login, "secret/s.bin", kNetOk},
      {nginx.url("http"), "busy.bin", kNetServiceUnavailable},
      {nginx.url("http"), "broken.bin", kNetServiceUnavailable},
      // Redirects are followed on the same server and scheme, five at most,
      // when their answer fits the transport's header.
      {nginx.url("http"), "moved.bin", kNetOk},
      {nginx.url("http"), "hop5.bin", kNetOk},
      {nginx.url("http"), "hop6.bin", kNetAnswerRefused},
      {nginx.url("http"), "loop.bin", kNetAnswerRefused},
      {nginx.url("http"), "long.bin", kNetAnswerRefused},
      {nginx.url("http"), "away.bin", kNetAnswerRefused},
      {nginx.url("http"), "tls.bin", kNetAnswerRefused},
      // A path no request can carry is never sent.
      {nginx.url("http", "/" + std::string(1100, 'p')), "a.bin", kNetPathTooLong},
      {nginx.url("https"), "a.bin", kNetWrongUsage},
      {"http://127.0.0.1:" + std::to_string(closed.port()), "a.bin", kNetConnectFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.path);
    EXPECT_EQ(Fetch(c.url, c.path), c.result);
  }
  EXPECT_THAT(log_.All(), HasSubstr("Internal error! Wrong exit code specified"));
  EXPECT_THAT(log_.All(), Not(HasSubstr("nope")));
  // What the server said reaches the operator as it said it.
  EXPECT_THAT(log_.All(), HasSubstr("answered 'HTTP/1.1 500 Internal Server Error' for /broken.bin"));
  EXPECT_THAT(log_.All(), HasSubstr("redirected /loop.bin more than 5 times"));
  EXPECT_THAT(log_.All(), HasSubstr("answered 'HTTP/1.1 302 Moved Temporarily' for /away.bin with a redirect"));
  EXPECT_THAT(log_.All(), HasSubstr("redirected /hop1.bin more than 5 times"));
  EXPECT_THAT(log_.All(), HasSubstr("answered /long.bin with a header of more than 1024 bytes"));
  EXPECT_EQ(CountOf(nginx.AccessLog(), "/pppp"), 0u);
  // The first request and the five redirects followed.
  EXPECT_EQ(CountOf(nginx.AccessLog(), "HEAD /loop.bin"), 6u);
  EXPECT_EQ(CountOf(nginx.AccessLog(), "127.0.0.2"), 0u);
}

TEST_F(HttpTest, RedirectedFileArrivesWhole) {
  const std::string a = Publish("pub/a.bin", 40000, 3);
  NginxServer nginx(folder_, www_);
  ASSERT_TRUE(nginx.up());
  ASSERT_EQ(Fetch(nginx.url("http", "/old/pub"), "a.bin"), kNetOk);
  EXPECT_EQ(Local("a.bin"), a);
  EXPECT_THAT(nginx.AccessLogWith("\"GET /pub/a.bin HTTP/1.0\" 200"), HasSubstr("\"GET /pub/a.bin HTTP/1.0\" 200"));
}

TEST_F(HttpTest, InterruptedBodyIsResumedByteForByte) {
  const std::string bytes = Publish("big.bin", 200000);
  ScriptServer cut(folder_, "http_script.py", "cut", www_ + "/big.bin");
  ASSERT_TRUE(cut.up());
  // The server closes halfway: the third empty receive ends the transfer.
  EXPECT_EQ(Fetch(cut.url("http"), "big.bin"), kNetSocketIo);
  EXPECT_EQ(Local("big.bin"), bytes.substr(0, 100000));
  EXPECT_EQ(Fetch(cut.url("http"), "big.bin"), kNetOk);
  EXPECT_EQ(Local("big.bin"), bytes);
  EXPECT_THAT(cut.Recorded(), HasSubstr("Range: bytes=100000-200000\r\n"));
}

TEST_F(HttpTest, RangeAnsweredWholeRestartsTheFile) {
  const std::string bytes = Publish("f.bin", 5000);
  ScriptServer norange(folder_, "http_script.py", "norange", www_ + "/f.bin");
  ASSERT_TRUE(norange.up());
  WriteText(LocalPath("f.bin"), std::string(1000, 'z'));
  SetFileTime(LocalPath("f.bin"), kServedTime);
  EXPECT_EQ(Fetch(norange.url("http"), "f.bin"), kNetOk);
  EXPECT_EQ(Local("f.bin"), bytes);
  EXPECT_THAT(norange.Recorded(), HasSubstr("Range: bytes=1000-5000"));
}

TEST_F(HttpTest, PartialFileOfAnotherVersionIsFetchedWhole) {
  const std::string bytes = Publish("f.bin", 5000);
  ScriptServer plain(folder_, "http_script.py", "plain", www_ + "/f.bin");
  ASSERT_TRUE(plain.up());
  WriteText(LocalPath("f.bin"), std::string(1000, 'z'));
  SetFileTime(LocalPath("f.bin"), kServedTime - 3600);
  EXPECT_EQ(Fetch(plain.url("http"), "f.bin"), kNetOk);
  EXPECT_EQ(Local("f.bin"), bytes);
  EXPECT_THAT(plain.Recorded(), Not(HasSubstr("Range:")));
}

TEST_F(HttpTest, BodyLongerThanAnnouncedIsCutAndReported) {
  const std::string bytes = Publish("f.bin", 1000);
  ScriptServer overlong(folder_, "http_script.py", "overlong", www_ + "/f.bin");
  ASSERT_TRUE(overlong.up());
  // The server's fault, said as such: not a lost connection or a timeout.
  EXPECT_EQ(Fetch(overlong.url("http"), "f.bin"), kNetFileMismatch);
  EXPECT_EQ(Local("f.bin"), bytes);
  EXPECT_THAT(log_.All(), HasSubstr("sent more than the 1000 bytes it announced for /f.bin"));
}

TEST_F(HttpTest, HeaderInTwoReceivesKeepsTheBodyThatFollowsIt) {
  const std::string bytes = Publish("f.bin", 3000);
  ScriptServer split(folder_, "http_script.py", "split", www_ + "/f.bin");
  ASSERT_TRUE(split.up());
  EXPECT_EQ(Fetch(split.url("http"), "f.bin"), kNetOk);
  EXPECT_EQ(Local("f.bin"), bytes);
  EXPECT_THAT(log_.All(), HasSubstr("hasn't been recieved"));
}

TEST_F(HttpTest, FileChangedBetweenHeadAndGetIsNeverASuccess) {
  Publish("f.bin", 3000);
  ScriptServer drift(folder_, "http_script.py", "drift", www_ + "/f.bin");
  ASSERT_TRUE(drift.up());
  EXPECT_EQ(Fetch(drift.url("http"), "f.bin"), kNetFileMismatch);
  // Through a proxy the first mismatch only switches ProxyForceThrough on;
  // the file is still not there, so the result is still a mismatch.
  ASSERT_EQ(UseProxy(drift.port()), kNetOk);
  EXPECT_EQ(Fetch(drift.url("http", "/p"), "f.bin"), kNetFileMismatch);
  EXPECT_THAT(log_.All(), HasSubstr("ProxyForceThrough turned on"));
  EXPECT_EQ(Fetch(drift.url("http", "/p"), "f.bin"), kNetFileMismatch);
}

TEST_F(HttpTest, RequestCarriesHostPortIdentityAndNoStrayCredentials) {
  Publish("f.bin", 10);
  ScriptServer record(folder_, "http_script.py", "record", www_ + "/f.bin");
  ASSERT_TRUE(record.up());
  ASSERT_EQ(SetCredentials("px", "ppw"), kNetOk);
  ASSERT_EQ(Fetch(record.url("http", "/dir/"), "f.bin"), kNetOk);
  const std::string seen = record.Recorded();
  EXPECT_THAT(seen, HasSubstr("HEAD /dir/f.bin HTTP/1.0\r\n"));
  EXPECT_THAT(seen, HasSubstr("GET /dir/f.bin HTTP/1.0\r\n"));
  EXPECT_THAT(seen, HasSubstr("Host: 127.0.0.1:" + std::to_string(record.port()) + "\r\n"));
  EXPECT_THAT(seen, HasSubstr("User-Agent: orvalle-test\r\n"));
  // Without a proxy the proxy's credentials go nowhere.
  EXPECT_THAT(seen, Not(HasSubstr("Authorization")));
}

TEST_F(HttpTest, StalledServerTimesOut) {
  Publish("f.bin", 10);
  ScriptServer stall(folder_, "http_script.py", "stall", www_ + "/f.bin");
  ASSERT_TRUE(stall.up());
  ASSERT_EQ(NetSetTimeout(2), kNetOk);
  EXPECT_EQ(Fetch(stall.url("http"), "f.bin"), kNetTimedOut);
  EXPECT_THAT(log_.All(), HasSubstr("WaitForTime(): timed out, waited 2 seconds"));
}

// Each read of a site that trickles is quick: only the whole transfer's
// deadline ends it.
TEST_F(HttpTest, TricklingServerMeetsTheTransferDeadline) {
  Publish("f.bin", 100000);
  ScriptServer trickle(folder_, "http_script.py", "trickle", www_ + "/f.bin");
  ASSERT_TRUE(trickle.up());
  ASSERT_EQ(NetSetTransferLimits(1 << 20, 1), kNetOk);
  EXPECT_EQ(Fetch(trickle.url("http"), "f.bin"), kNetDeadline);
  EXPECT_THAT(log_.All(), HasSubstr("The transfer of /f.bin did not end within its deadline"));
  EXPECT_THAT(log_.All(), HasSubstr("NetError: the transfer ran past its deadline"));
  EXPECT_EQ(NetSetTransferLimits(0, 0), kNetWrongUsage);
}

// A site that drips its data is cut once a stretch of the low rate's
// seconds brought less than the rate, long before the transfer's deadline.
TEST_F(HttpTest, TricklingServerIsCutByTheLowRate) {
  Publish("f.bin", 100000);
  ScriptServer trickle(folder_, "http_script.py", "trickle", www_ + "/f.bin");
  ASSERT_TRUE(trickle.up());
  ASSERT_EQ(NetSetTransferLimits(1 << 20, 3600), kNetOk);
  ASSERT_EQ(NetSetLowRateCut(1000, 1), kNetOk);
  EXPECT_EQ(Fetch(trickle.url("http"), "f.bin"), kNetTooSlow);
  EXPECT_THAT(log_.All(), HasSubstr("in 1 seconds, less than 1000 bytes per second, and is cut"));
  EXPECT_EQ(NetSetLowRateCut(1000, 0), kNetWrongUsage);
}

// A resumed file's deadline is the whole file's: the trickling site ignores
// the range and sends all of it again. With the deadline of the one byte
// left, the run gave up on a site that kept to the rate; past the whole
// file's deadline it still gives up.
TEST_F(HttpTest, ResumedFileSentWholeGetsTheWholeFilesDeadline) {
  const std::string bytes = Publish("f.bin", 40);
  ScriptServer trickle(folder_, "http_script.py", "trickle", www_ + "/f.bin");
  ASSERT_TRUE(trickle.up());
  WriteText(LocalPath("f.bin"), bytes.substr(0, bytes.size() - 1));
  SetFileTime(LocalPath("f.bin"), kServedTime);
  // A byte a second and a second's grace: 41 s for 40 bytes sent in 4.
  ASSERT_EQ(NetSetTransferLimits(1, 1), kNetOk);
  EXPECT_EQ(Fetch(trickle.url("http"), "f.bin"), kNetOk);
  EXPECT_THAT(log_.All(), HasSubstr("range ignored by the server"));
  EXPECT_EQ(Local("f.bin"), bytes);

  // Far more bytes than the rate allows in the grace: the deadline ends it.
  const std::string big = Publish("g.bin", 100000);
  ScriptServer slow(folder_, "http_script.py", "trickle", www_ + "/g.bin");
  ASSERT_TRUE(slow.up());
  WriteText(LocalPath("g.bin"), big.substr(0, big.size() - 1));
  SetFileTime(LocalPath("g.bin"), kServedTime);
  ASSERT_EQ(NetSetTransferLimits(1 << 20, 1), kNetOk);
  EXPECT_EQ(Fetch(slow.url("http"), "g.bin"), kNetDeadline);
  EXPECT_THAT(log_.All(), HasSubstr("The transfer of /g.bin did not end within its deadline"));
}

TEST_F(HttpTest, CancelMidTransferKeepsThePartialFile) {
  Publish("big.bin", 20 << 20);
  NginxServer nginx(folder_, www_);
  ASSERT_TRUE(nginx.up());
  CancelAfter(1);
  EXPECT_EQ(Fetch(nginx.url("http"), "big.bin"), kNetCancelled);
  struct stat info {};
  ASSERT_EQ(stat(LocalPath("big.bin").c_str(), &info), 0);
  EXPECT_GT(info.st_size, 0);
  EXPECT_LT(info.st_size, 20 << 20);
  EXPECT_THAT(log_.All(), HasSubstr("NetError: canceled by external request"));
}

}  // namespace
