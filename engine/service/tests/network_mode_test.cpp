// Network mode through the engine facade, against a fake remote scanning
// daemon on a Unix socket and on a loopback TCP port: every verdict, and
// every way a daemon can fail, synchronously and asynchronously.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_folder.h"
#include "engine/service/network/remote_reply.h"
#include "engine/service/network/remote_scan_client.h"
#include "engine/service/network/zum_engine_network.h"
#include "engine/service/tests/support/fake_scan_daemon.h"
#include "engine/service/tests/support/recording_callback.h"
#include "engine/service/zum_engine.h"
#include "engine/service/zum_engine_error.h"

namespace fs = std::filesystem;

namespace {

using Done = RecordingCallback::Done;

int ErrorCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const ZumEngineError& error) {
    return error.code();
  }
  return 0;
}

class NetworkModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &plain, &previous_);
    daemon_ = std::make_unique<FakeScanDaemon>(folder_ + "/scan.sock");
    ASSERT_GT(daemon_->port(), 0);
    options_.client.io_timeout_seconds = 2;
    options_.client.connect_timeout_seconds = 2;
  }
  void TearDown() override {
    daemon_.reset();
    ::sigaction(SIGCHLD, &previous_, nullptr);
  }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const TempFolder temp_{"netmode"};
  std::string folder_ = temp_.path();
  std::unique_ptr<FakeScanDaemon> daemon_;
  remote::PoolOptions options_;
  struct sigaction previous_ {};
};

// A one-session daemon on a Unix socket that sends `script`'s bytes, each
// after `pause`, and then reads until the client leaves.
class ScriptedDaemon {
 public:
  ScriptedDaemon(const std::string& path, std::vector<std::string> script, std::chrono::milliseconds pause)
      : path_(path), listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0) {
      return;
    }
    thread_ = std::thread([this, script = std::move(script), pause] {
      const int session = ::accept(listener_, nullptr, nullptr);
      if (session < 0) return;
      for (const std::string& part : script) {
        if (stop_) break;
        std::this_thread::sleep_for(pause);
        if (::send(session, part.data(), part.size(), MSG_NOSIGNAL) < 0) break;
      }
      sent_ = true;
      char sink[256];
      while (!stop_ && ::recv(session, sink, sizeof sink, 0) > 0) {
      }
      ::close(session);
    });
  }
  ~ScriptedDaemon() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  // Waits, bounded, until the script went out (or failed to): what it sent
  // is then in the client's socket, however slowly this thread ran.
  bool Sent() const {
    for (int waited = 0; waited < 20000 && !sent_; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sent_;
  }

 private:
  std::string path_;
  int listener_;
  std::atomic<bool> stop_{false}, sent_{false};
  std::thread thread_;
};

const std::string kGreeting = "201 4 1 2 3 14122026 5 fakescan\r\n";

// What a bound the client keeps may take beyond the time-outs that make it
// when the machine is loaded: the bounds below are those time-outs plus
// this margin, and each daemon that tries to outlast one talks for far
// longer than that.
constexpr std::chrono::seconds kLoadMargin{5};

}  // namespace

// The greeting has a deadline of its own: a daemon dripping it a byte at a
// time, each byte well within the I/O time-out, does not hold the client.
TEST_F(NetworkModeTest, AGreetingDrippedByteByByteTimesOut) {
  std::vector<std::string> bytes;
  for (const char c : kGreeting) bytes.emplace_back(1, c);
  const std::string path = folder_ + "/drip.sock";
  // About 14 s in all, each byte within the I/O time-out of 1 s.
  ScriptedDaemon drip(path, bytes, std::chrono::milliseconds(400));
  const remote::ClientOptions options{1, 1, 8192};
  remote::RemoteScanClient client(options);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Connect(path), remote::kTimeOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(options.io_timeout_seconds) + kLoadMargin);
}

// A verdict that arrives before the command went out answers nothing: the
// check fails instead of reading it as the file's verdict.
TEST_F(NetworkModeTest, AVerdictBeforeTheCommandIsNoVerdict) {
  const std::string path = folder_ + "/early.sock";
  ScriptedDaemon early(path, {kGreeting, "220 clean\r\n"}, std::chrono::milliseconds(50));
  remote::RemoteScanClient client(remote::ClientOptions{2, 2, 8192});
  ASSERT_EQ(client.Connect(path), 0u);
  ASSERT_TRUE(early.Sent());
  remote::RemoteResult result;
  EXPECT_EQ(client.Scan(Write("object", "infected"), 0, &result, 2), remote::kUnexpectedReply);
  EXPECT_NE(result.code, kZumClean);
}

TEST(RemoteReply, RepliesFlagsAndGreeting) {
  EXPECT_EQ(remote::CheckGreeting("201 4 1 2 3 14122026 5 fakescan"), 0u);
  EXPECT_EQ(remote::CheckGreeting("201 3 1"), remote::kBadVersion);
  EXPECT_EQ(remote::CheckGreeting("401 busy"), remote::kServerBusy);
  EXPECT_EQ(remote::CheckGreeting("402 no"), remote::kGreetingRefused);
  EXPECT_EQ(remote::CheckGreeting("xx"), remote::kConnectFailed);
  remote::RemoteResult result;
  EXPECT_EQ(remote::FeedScanLine("312-12 short", true, &result), remote::kUnexpectedReply);
  EXPECT_EQ(remote::FeedScanLine("312--5 0123456789ABCDEF0123456789ABCDEF", true, &result), remote::kUnexpectedReply);
  EXPECT_EQ(remote::FeedScanLine("322-Name", false, &result), 0u);
  EXPECT_TRUE(result.virus_names.empty());
  // A name not collected still counts: "clean" after it is no clean verdict.
  EXPECT_EQ(remote::FeedScanLine("220 clean", false, &result), 1u);
  EXPECT_EQ(result.code, kZumInfected);
  remote::RemoteResult cured;
  EXPECT_EQ(remote::FeedScanLine("323-the file", false, &cured), 0u);
  EXPECT_EQ(remote::FeedScanLine("220 clean", false, &cured), 1u);
  EXPECT_EQ(cured.code, kZumCured);
  EXPECT_EQ(remote::FeedScanLine("532 no", true, &result), remote::kRefused532);
  EXPECT_EQ(remote::FeedScanLine("234 corrupted", true, &result), 1u);
  EXPECT_EQ(result.code, 8);
  EXPECT_EQ(remote::FlagLetters(0), "mqprstuw");
  EXPECT_EQ(remote::FlagLetters(0x3FE000 | 0x80 | 0x4), "mqPrstuwabcdefghil");
}

TEST_F(NetworkModeTest, ConstructorsRefuseOtherModesAndEmptyLists) {
  const RemoteServerList servers{{daemon_->unix_address(), 1}};
  struct Case {
    int mode;
    bool mixed;
    int code;
  };
  for (const Case& c :
       {Case{1, false, 0}, Case{2, false, kZeRefusedMode}, Case{0, false, kZeBadMode}, Case{5, false, kZeBadMode},
        Case{3, true, 0}, Case{4, true, kZeRefusedMode}, Case{1, true, kZeBadMode}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(ErrorCode([&] {
                if (c.mixed) {
                  ZUMEngine engine(c.mode, 0, folder_, servers, &options_);
                } else {
                  ZUMEngine engine(c.mode, servers, &options_);
                }
              }),
              c.code);
  }
  EXPECT_EQ(ErrorCode([&] { ZUMEngine engine(1, RemoteServerList{}, nullptr); }), kZeNoServers);
  ZUMEngine engine(1, servers, &options_);  // nothing leaked by the refusals
  EXPECT_EQ(ErrorCode([&] { engine.GetBasesInfo(); }), kZeBases);
  EXPECT_EQ(ErrorCode([&] { ZumEngine_Network second(servers); }), kZeSecondNetwork);
  EXPECT_EQ(ErrorCode([&] { ZUMEngine second(1, servers, &options_); }), kZeSecondFacade);
}

// Every verdict arrives with its code and names; every failure (a cured copy
// that does not match its digest, a refusal, a reply cut off, a daemon that
// stalls, a daemon that cannot be reached) is ZumEngineError 11 or 15, never
// a result, and leaves the file as it was.
TEST_F(NetworkModeTest, TheFacadeChecksOnTheDaemonOverUnixSocketAndTcp) {
  for (const std::string& address : {daemon_->unix_address(), daemon_->tcp_address()}) {
    SCOPED_TRACE(address);
    ZUMEngine engine(ZUMEngine::kNetwork, {{address, 1}}, &options_);
    auto check = [&](const std::string& content, ZumCheckResult* result) {
      const std::string path = Write("object", content);
      result->ResultCode = -1;
      engine.CheckFile(path, *result, 0x1C80, 180);
      return Read(path);
    };
    ZumCheckResult result;
    check("clean", &result);
    EXPECT_EQ(result.ResultCode, kZumClean);
    check("infected", &result);
    EXPECT_EQ(result.ResultCode, kZumInfected);
    EXPECT_EQ(result.VirusNames, (std::vector<std::string>{"Test.Virus.One", "Test.Virus.Two"}));
    EXPECT_EQ(check("cured", &result), "cured!");
    EXPECT_EQ(result.ResultCode, kZumCured);
    EXPECT_EQ(result.CuredObjects, std::vector<std::string>{"the file"});
    check("error", &result);
    EXPECT_EQ(result.ResultCode, kZumError);
    // A reply that names something is read by what it named, whatever
    // verdict line follows.
    check("namedclean", &result);
    EXPECT_EQ(result.ResultCode, kZumInfected);
    EXPECT_EQ(result.VirusNames, std::vector<std::string>{"Test.Virus.One"});
    check("warnedclean", &result);
    EXPECT_EQ(result.ResultCode, kZumWarning);
    // "Cured" with no cured copy: on a Unix socket the daemon cured the file
    // in place; over TCP it only had our bytes, so the local file is still
    // infected and the reply cannot be taken as a cure.
    // A "clean" after a cured object's name is read the same way.
    for (const char* cured : {"curednocopy", "curedclean"}) {
      SCOPED_TRACE(cured);
      result.ResultCode = -1;
      if (address == daemon_->tcp_address()) {
        EXPECT_EQ(ErrorCode([&] { EXPECT_EQ(check(cured, &result), cured); }), kZeRemoteScan);
        EXPECT_EQ(result.ResultCode, -1);
      } else {
        check(cured, &result);
        EXPECT_EQ(result.ResultCode, kZumCured);
      }
    }
    for (const char* bad : {"badmd5", "twocopies", "drop", "dropnames", "refused", "unknown", "hang"}) {
      SCOPED_TRACE(bad);
      result.ResultCode = -1;
      EXPECT_EQ(ErrorCode([&] { EXPECT_EQ(check(bad, &result), bad); }), kZeRemoteScan);
      EXPECT_EQ(result.ResultCode, -1);
    }
    // A stray second verdict, at once or later, dies with its session: it
    // never answers the next check.
    for (const char* stray : {"twoverdicts", "lateverdict"}) {
      SCOPED_TRACE(stray);
      check(stray, &result);
      EXPECT_EQ(result.ResultCode, kZumInfected);
      if (std::string(stray) == "lateverdict") {
        const std::string sent = daemon_->unix_address() + ".late";
        for (int waited = 0; waited < 20000 && !fs::exists(sent); waited += 10) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(fs::exists(sent)) << "the daemon never came to its late verdict";
        fs::remove(sent);
      }
      check("infected", &result);
      EXPECT_EQ(result.ResultCode, kZumInfected);
    }
    check("clean", &result);  // sessions are made again after the failures
    EXPECT_EQ(result.ResultCode, kZumClean);
  }
  // Nothing left behind by cured copies.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "object" || name == "scan.sock") << name;
  }
  ZUMEngine nowhere(ZUMEngine::kNetwork, {{folder_ + "/missing.sock", 1}}, &options_);
  ZumCheckResult result;
  EXPECT_EQ(ErrorCode([&] { nowhere.CheckFile(Write("object", "clean"), result, 0, 0); }), kZeBusy);
}

// The check's time-out bounds the whole exchange: a daemon that keeps the
// session alive with a continuation line well within every I/O time-out
// fails the check once the time-out has passed, never answering clean. The
// daemon drips for 20 s; the check's time-out is 1 s, and the session it
// needs first is bounded by the connect and the greeting time-outs.
TEST_F(NetworkModeTest, TheCheckTimeOutBoundsADaemonThatKeepsTalking) {
  constexpr int kCheckTimeOut = 1;
  const auto bound = std::chrono::seconds(kCheckTimeOut + options_.client.connect_timeout_seconds +
                                          options_.client.io_timeout_seconds) +
                     kLoadMargin;
  for (const std::string& address : {daemon_->unix_address(), daemon_->tcp_address()}) {
    SCOPED_TRACE(address);
    ZUMEngine engine(ZUMEngine::kNetwork, {{address, 1}}, &options_);
    ZumCheckResult result;
    result.ResultCode = -1;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ErrorCode([&] { engine.CheckFile(Write("object", "drip"), result, 0x1C80, kCheckTimeOut); }),
              kZeRemoteScan);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.ResultCode, -1);
    EXPECT_GE(took, std::chrono::seconds(kCheckTimeOut) - std::chrono::milliseconds(100));
    EXPECT_LT(took, bound);
    engine.CheckFile(Write("object", "clean"), result, 0x1C80, 1);
    EXPECT_EQ(result.ResultCode, kZumClean);
  }
}

// Asynchronous checks report through the callback, once per merged request;
// a failed session reports a failed check, a cancelled one nothing, and a
// daemon that stalls fails its check after the I/O time-out.
TEST_F(NetworkModeTest, AsynchronousChecksOnTheDaemon) {
  for (const std::string& address : {daemon_->unix_address(), daemon_->tcp_address()}) {
    SCOPED_TRACE(address);
    ZUMEngine engine(ZUMEngine::kNetwork, {{address, 1}}, &options_);
    EXPECT_EQ(ErrorCode([&] { engine.CheckFileAsync(Write("clean", "clean"), 1, 0); }), kZeNoCallback);
    RecordingCallback callback;
    engine.SetCheckCallback(&callback);
    engine.CheckFileAsync(Write("clean", "clean"), 1, 0);
    engine.CheckFileAsync(Write("infected", "infected"), 2, 0);
    engine.CheckFileAsync(Write("infected", "infected"), 2, 0);  // merged
    engine.CheckFileAsync(Write("drop", "drop"), 3, 0);
    engine.CheckFileAsync(Write("hang", "hang"), 4, 0);
    engine.CheckFileAsync(Write("hang2", "hang"), 5, 0);
    EXPECT_TRUE(engine.CancelCheck(4));
    EXPECT_FALSE(engine.CancelCheck(4));
    const auto start = std::chrono::steady_clock::now();
    int running = 1;
    while (running > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      fd_set read_set, write_set;
      FD_ZERO(&read_set);
      FD_ZERO(&write_set);
      int highest = -1;
      engine.GetAsyncFds(highest, &read_set, &write_set);
      timeval wait{0, 100000};
      ::select(highest + 1, &read_set, &write_set, nullptr, &wait);
      running = engine.ProcessAsyncReplies(&read_set, &write_set);
      if (running == 1) running = engine.ProcessAsyncReplies(nullptr, nullptr);
    }
    EXPECT_EQ(running, 0);
    std::map<int32_t, std::vector<Done>> by_id;
    for (const Done& done : callback.done) by_id[done.file_id].push_back(done);
    ASSERT_EQ(by_id[1].size(), 1u);
    EXPECT_FALSE(by_id[1][0].failed);
    EXPECT_EQ(by_id[1][0].result.ResultCode, kZumClean);
    ASSERT_EQ(by_id[2].size(), 2u);
    for (const Done& done : by_id[2]) {
      EXPECT_FALSE(done.failed);
      EXPECT_EQ(done.result.ResultCode, kZumInfected);
      EXPECT_EQ(done.result.VirusNames.size(), 2u);
    }
    ASSERT_EQ(by_id[3].size(), 1u);
    EXPECT_TRUE(by_id[3][0].failed);
    EXPECT_TRUE(by_id[4].empty());
    ASSERT_EQ(by_id[5].size(), 1u);
    EXPECT_TRUE(by_id[5][0].failed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(options_.client.io_timeout_seconds));
  }
}

// An asynchronous check has a bound as a whole too: a daemon that keeps it
// alive with a line well within every I/O time-out fails it at the bound.
TEST_F(NetworkModeTest, TheAsynchronousCheckBoundEndsADaemonThatKeepsTalking) {
  options_.async_check_timeout_seconds = 2;
  for (const std::string& address : {daemon_->unix_address(), daemon_->tcp_address()}) {
    SCOPED_TRACE(address);
    ZUMEngine engine(ZUMEngine::kNetwork, {{address, 1}}, &options_);
    RecordingCallback callback;
    engine.SetCheckCallback(&callback);
    engine.CheckFileAsync(Write("object", "drip"), 1, 0);
    // The daemon drips for 20 s.
    const auto bound = std::chrono::seconds(options_.async_check_timeout_seconds) + kLoadMargin;
    const auto start = std::chrono::steady_clock::now();
    int running = 1;
    while (running > 0 && std::chrono::steady_clock::now() - start < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      running = engine.ProcessAsyncReplies(nullptr, nullptr);
    }
    EXPECT_EQ(running, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
    ASSERT_EQ(callback.done.size(), 1u);
    EXPECT_TRUE(callback.done[0].failed);
  }
}
