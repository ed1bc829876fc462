// The statistics sink's name lookup against a real DNS server through the
// system resolver: a name is found, and a resolver that does not answer
// keeps the caller no longer than the sink's time-out. Runs only inside the
// namespace that run_in_namespace.sh sets up.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/testing/loopback_ports.h"
#include "gateway/core/stat_writer.h"

namespace {

class StatSinkDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VESTRA_DNS_NAMESPACE")) GTEST_SKIP() << "needs the DNS namespace of run_in_namespace.sh";
  }
};

CStatRecord Record() {
  CStatRecord record;
  record.sender = "a@x.test";
  record.AddVerdict(kVerdictClean);
  return record;
}

double SecondsToWrite(const std::string& target) {
  const auto start = std::chrono::steady_clock::now();
  StatWriterHolder holder;
  OpenStatWriter(holder, CreateStatWriter(target));
  WriteStatRecord(holder, Record());
  CloseStatWriter(holder);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(StatSinkDnsTest, NamedPeerGetsTheLine) {
  LoopbackListener listener(4);
  std::string received;
  // Set by the peer once it read the line: the test's loop reads this, not
  // the text the peer is still appending to.
  std::atomic<bool> got_line{false};
  std::thread peer([&] {
    const int client = listener.Accept();
    char buffer[512];
    ssize_t n;
    while ((n = read(client, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
    close(client);
    if (!received.empty()) got_line = true;
  });
  // The first lookup may take the whole wait; the sink tries again later.
  const std::string target = "stats.test:" + std::to_string(listener.port());
  for (int attempt = 0; attempt < 5 && !got_line; ++attempt) {
    SecondsToWrite(target);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  shutdown(listener.fd(), SHUT_RDWR);
  peer.join();
  EXPECT_NE(received.find("<a@x.test>"), std::string::npos) << received;
}

// The resolver asks a server that never answers, and would wait 15 seconds
// for each of its tries: the sink gives up within its 1-second time-out,
// and so does every line after it while the lookup still runs. (The bound
// leaves room for a loaded machine, far below one try of the resolver.)
TEST_F(StatSinkDnsTest, SilentResolverDoesNotHoldTheWriter) {
  setenv("RES_OPTIONS", "timeout:15 attempts:2", 1);
  for (int line = 0; line < 3; ++line) EXPECT_LT(SecondsToWrite("slow.tempfail.test:9999"), 6.0) << line;
  unsetenv("RES_OPTIONS");
}

}  // namespace
