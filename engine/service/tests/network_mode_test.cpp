// Network mode against a fake remote scanning daemon on a Unix socket and on
// a loopback TCP port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/service/network/remote_reply.h"
#include "engine/service/network/zum_engine_network.h"
#include "engine/service/zum_engine_error.h"

namespace fs = std::filesystem;

namespace {

class FakeDaemon {
 public:
  explicit FakeDaemon(const std::string& socket_path) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Only the test's end of the input pipe may keep the daemon alive.
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("python3", "python3", FAKE_SCAN_DAEMON, socket_path.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* from = ::fdopen(out[0], "r");
    if (from == nullptr || std::fscanf(from, "%d", &port_) != 1) port_ = 0;
    if (from != nullptr) std::fclose(from);
  }
  ~FakeDaemon() {
    ::close(stdin_);  // the daemon ends at the end of its input
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace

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
  EXPECT_EQ(remote::FeedScanLine("532 no", true, &result), remote::kRefused532);
  EXPECT_EQ(remote::FeedScanLine("234 corrupted", true, &result), 1u);
  EXPECT_EQ(result.code, 8);
  EXPECT_EQ(remote::FlagLetters(0), "mqprstuw");
  EXPECT_EQ(remote::FlagLetters(0x3FE000 | 0x80 | 0x4), "mqPrstuwabcdefghil");
}

TEST(NetworkMode, FakeDaemonOverUnixSocketAndTcp) {
  char folder_pattern[] = "/tmp/netmode.XXXXXX";
  ASSERT_NE(::mkdtemp(folder_pattern), nullptr);
  const std::string folder = folder_pattern;
  struct sigaction plain {}, previous {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &plain, &previous);
  {
    FakeDaemon daemon(folder + "/scan.sock");
    ASSERT_GT(daemon.port(), 0);
    for (const std::string& address : {folder + "/scan.sock", "127.0.0.1:" + std::to_string(daemon.port())}) {
      SCOPED_TRACE(address);
      remote::PoolOptions options;
      options.client.io_timeout_seconds = 5;
      options.client.connect_timeout_seconds = 5;
      ZumEngine_Network engine({{address, 1}}, options);
      engine.Connect();
      auto check = [&](const std::string& content, ZumCheckResult* result) {
        const std::string path = folder + "/object";
        std::ofstream(path, std::ios::binary) << content;
        engine.Check(path, *result, 0x1C80, 0);
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
      };
      ZumCheckResult result;
      check("clean", &result);
      EXPECT_EQ(result.ResultCode, 0);
      check("infected", &result);
      EXPECT_EQ(result.ResultCode, 1);
      EXPECT_EQ(result.VirusNames, (std::vector<std::string>{"Test.Virus.One", "Test.Virus.Two"}));
      EXPECT_EQ(check("cured", &result), "cured!");
      EXPECT_EQ(result.ResultCode, 2);
      EXPECT_EQ(result.CuredObjects, std::vector<std::string>{"the file"});
      check("error", &result);
      EXPECT_EQ(result.ResultCode, 10);
      // A cured copy whose digest does not match never replaces the file,
      // and a dropped or refused reply is a failure, never a verdict.
      for (const char* bad : {"badmd5", "drop", "refused"}) {
        EXPECT_THROW(
            {
              try {
                EXPECT_EQ(check(bad, &result), bad);
              } catch (const ZumEngineError& error) {
                EXPECT_EQ(error.code(), 11);
                throw;
              }
            },
            ZumEngineError)
            << bad;
      }
      check("clean", &result);  // a new session after the failures
      EXPECT_EQ(result.ResultCode, 0);
      EXPECT_THROW(ZumEngine_Network second({{address, 1}}), ZumEngineError);
    }
    // Nothing left behind by cured copies.
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      EXPECT_TRUE(name == "object" || name == "scan.sock") << name;
    }
    EXPECT_THROW(ZumEngine_Network({}), ZumEngineError);
    ZumEngine_Network nowhere({{folder + "/missing.sock", 1}});
    ZumCheckResult result;
    EXPECT_THROW(nowhere.Check(folder + "/object", result, 0, 0), ZumEngineError);
  }
  ::sigaction(SIGCHLD, &previous, nullptr);
  fs::remove_all(folder);
}
