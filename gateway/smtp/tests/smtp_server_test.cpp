// A server session over a socket pair, for what the configuration of a real
// listener does not reach: the unresolved-sender rule with canned DNS, a
// missing queue or access rules, and the lock around the relay check.
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/testing/temp_folder.h"
#include "gateway/config/firewall.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/tests/queue_test_support.h"
#include "gateway/smtp/resolver.h"
#include "gateway/smtp/smtp_server.h"
#include "gateway/core/tests/support/ipv4_addr.h"

namespace {

// Names with an address resolve (as their own MX host); others do not exist.
class AddressOnlyDns : public DnsBackend {
 public:
  bool InitResolver() override { return true; }
  int QueryMX(const std::string&, unsigned char*, int, int& h_error) override {
    h_error = NO_DATA;
    return -1;
  }
  int LookupIPv4(const std::string& host, const std::string& port, std::vector<addr_t>& out) override {
    if (host != "example.org") return EAI_NONAME;
    out.push_back(MakeIPv4Addr(htonl(0x0a000001), htons(static_cast<uint16_t>(std::stoi(port)))));
    return 0;
  }
};

class CountingLock : public CConfigLock {
 public:
  void LockConfig() override { ++locks; }
  void UnlockConfig() override { ++unlocks; }
  int locks = 0;
  int unlocks = 0;
};

class ServerPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(queue.Open(dir));
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = std::make_unique<CSMTPServer>();
    server->SetSocket(fds[0]);
    server->SetBufferSize(8192);
    server->SetHostName("gw.test");
    server->SetClientAddress("127.0.0.1");
    server->SetReceiveSliceMs(50);
    for (int t = 0; t < CSMTPServer::kTimerCount; ++t) server->Timers().GetTimer(t)->SetTimeout(60);
    server->Timers().Activate(0);
    server->Penalty().sleeper = [](unsigned) {};
  }
  void TearDown() override {
    if (session.joinable()) {
      server->Stop();
      session.join();
    }
    server.reset();
    close(fds[0]);
    close(fds[1]);
  }
  void Run() {
    session = std::thread([this] {
      try {
        server->Serve();
      } catch (...) {
      }
    });
  }
  void Send(const std::string& text) { ASSERT_EQ(write(fds[1], text.data(), text.size()), ssize_t(text.size())); }
  // One reply line (the tests here expect single-line replies).
  std::string Line() {
    std::string line;
    char c;
    pollfd p{fds[1], POLLIN, 0};
    while (poll(&p, 1, 5000) > 0 && read(fds[1], &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }
  size_t QueueFiles() {
    size_t n = 0;
    for (const char* sub : {"/env", "/msgd"}) {
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir + sub)) ++n;
    }
    return n;
  }

  const TempFolder folder_{"vestra-server"};
  const std::string dir = folder_.path();
  CQueue queue;
  int fds[2];
  std::unique_ptr<CSMTPServer> server;
  std::thread session;
};

TEST_F(ServerPairTest, UnresolvedSenderIsRefused) {
  AddressOnlyDns dns;
  CDynamicResolver resolver("", {}, nullptr, nullptr, &dns);
  CFirewall firewall({"allow from any to any"});
  server->SetQueue(&queue);
  server->Configure(0, &resolver, &firewall, true, true, "postmaster@gw.test", "", 0, 0, 0);
  Run();
  EXPECT_EQ(Line(), "220 gw.test ESMTP\r\n");
  Send("HELO c\r\nMAIL FROM:<a@nowhere.test>\r\nMAIL FROM:<>\r\nRSET\r\nMAIL FROM:<a@EXAMPLE.org>\r\n");
  EXPECT_EQ(Line(), "250 gw.test hello c[127.0.0.1]\r\n");
  EXPECT_EQ(Line(), "550 5.1.2 Requested action not taken: mailbox unavailable\r\n");
  EXPECT_EQ(Line(), "250 2.1.0 OK\r\n");  // the null sender is not looked up
  EXPECT_EQ(Line(), "250 2.1.0 OK\r\n");
  EXPECT_EQ(Line(), "250 2.1.0 OK\r\n");
}

TEST_F(ServerPairTest, WithoutQueueNoEnvelopeIsOpened) {
  CFirewall firewall({"allow from any to any"});
  server->Configure(0, nullptr, &firewall, true, false, "", "", 0, 0, 0);
  Run();
  Line();
  Send("HELO c\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\n");
  Line();
  EXPECT_EQ(Line(), "451 4.3.0 Requested action aborted: error in processing\r\n");
  EXPECT_EQ(Line(), "503 5.5.1 Bad sequence of commands\r\n");
}

TEST_F(ServerPairTest, WithoutAccessRulesRecipientsAreRefused) {
  server->SetQueue(&queue);
  server->Configure(0, nullptr, nullptr, true, false, "", "", 0, 0, 0);
  Run();
  Line();
  Send("HELO c\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\n");
  Line();
  EXPECT_EQ(Line(), "250 2.1.0 OK\r\n");
  EXPECT_EQ(Line(), "421 4.7.1 421 Service not available, closing transmission channel\r\n");
}

TEST_F(ServerPairTest, RelayCheckRunsUnderTheConfigurationLock) {
  CFirewall firewall({"allow from 127.0.0.1 to ceo@example.org", "deny from any to any"});
  CountingLock lock;
  server->SetQueue(&queue);
  server->SetConfigLock(&lock);
  server->Configure(0, nullptr, &firewall, true, false, "", "", 0, 0, 0);
  Run();
  Line();
  Send("HELO c\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<CEO@Example.org>\r\nRCPT TO:<cfo@example.org>\r\n");
  Line();
  Line();
  // The whole recipient decides, compared in lower case.
  EXPECT_EQ(Line(), "250 2.1.0 OK\r\n");
  EXPECT_EQ(Line(), "550 5.7.1 Requested action not taken: mailbox unavailable\r\n");
  EXPECT_EQ(lock.locks, 2);
  EXPECT_EQ(lock.unlocks, 2);
}

TEST_F(ServerPairTest, EndOfSessionAbandonsTheOpenEnvelope) {
  CFirewall firewall({"allow from any to any"});
  server->SetQueue(&queue);
  server->Configure(0, nullptr, &firewall, true, false, "", "", 0, 0, 0);
  Run();
  Line();
  Send("HELO c\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\nSubject: x\r\n");
  for (int i = 0; i < 4; ++i) Line();
  shutdown(fds[1], SHUT_WR);  // the client goes away in the middle of the data
  session.join();
  EXPECT_EQ(QueueFiles(), 0u);
}

// The store of a received message fails after its rename (the folder flush
// failed): the message is refused with a 451, so no stage may take it. A
// scan made while the flush ran finds nothing, and nothing is left queued.
TEST_F(ServerPairTest, FailedFlushOfTheStoreIsA451AndNothingIsQueued) {
  CFirewall firewall({"allow from any to any"});
  server->SetQueue(&queue);
  server->Configure(0, nullptr, &firewall, true, false, "", "", 0, 0, 0);
  const std::string env = dir + "/env";
  std::vector<CEnvelope> found;
  bool scanned = false;
  FailedCommitSync fault(env, [&] { scanned = queue.Scan(esToCheck, 10, found); });
  Run();
  Line();
  Send("HELO c\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\n");
  for (int i = 0; i < 4; ++i) Line();
  Send("Subject: x\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(Line().substr(0, 4), "451 ");
  EXPECT_TRUE(scanned);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(FolderNames(env), std::vector<std::string>{});
  EXPECT_EQ(QueueFiles(), 0u);
}

}  // namespace
