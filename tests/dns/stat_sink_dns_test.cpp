// The statistics sink's name lookup against a real DNS server through the
// system resolver: a name is found, and a resolver that does not answer
// keeps the caller no longer than the sink's time-out. Runs only inside the
// namespace that run_in_namespace.sh sets up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string received;
  // Set by the peer once it read the line: the test's loop reads this, not
  // the text the peer is still appending to.
  std::atomic<bool> got_line{false};
  std::thread peer([&] {
    const int client = accept(listener, nullptr, nullptr);
    char buffer[512];
    ssize_t n;
    while ((n = read(client, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
    close(client);
    if (!received.empty()) got_line = true;
  });
  // The first lookup may take the whole wait; the sink tries again later.
  const std::string target = "stats.test:" + std::to_string(ntohs(address.sin_port));
  for (int attempt = 0; attempt < 5 && !got_line; ++attempt) {
    SecondsToWrite(target);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  shutdown(listener, SHUT_RDWR);
  close(listener);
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
