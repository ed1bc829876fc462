// Delivery of real queued envelopes to real SMTP peers on 127.0.0.1:
// Postfix's smtp-sink and a Python aiosmtpd server with scripted replies.
#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/testing/descriptor_shortage.h"
#include "gateway/core/failure_run_log.h"
#include "gateway/core/log.h"
#include "gateway/smtp/dns_backend.h"

#include "tests/delivery/delivery_fixture.h"
#include "gateway/core/tests/support/ipv4_addr.h"
#include "gateway/smtp/tests/support/listen_address.h"

namespace {

// A message whose lines test dot-stuffing and whose trace header must pass
// unchanged.
const std::string kMessage =
    "Received: from client.x.test (client.x.test [192.0.2.9])\r\n"
    "\tby gw.test with ESMTP id AAAAAAAA00001; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
    "From: <sender@x.test>\r\n"
    "Subject: delivery\r\n"
    "\r\n"
    ".a line that starts with a dot\r\n"
    "..and one with two\r\n"
    "middle . dot\r\n"
    ".\r\n"
    "last\r\n";

class SinkTest : public ::testing::Test, public DeliveryFixture {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/smtp-sink", X_OK) != 0) GTEST_SKIP() << "smtp-sink (postfix) is not installed";
  }

  // Starts a sink with the options and a worker routed to it.
  void Start(const std::vector<std::string>& options) {
    dumps_ = Folder("dumps");
    const ReservedPort reserved;
    const int port = reserved.port();
    sink_ = StartSink(dumps_, port, options);
    ASSERT_TRUE(sink_) << "smtp-sink did not start";
    RouteTo(port);
    ASSERT_TRUE(StartWorker());
  }

  std::string dumps_;
  std::unique_ptr<PeerProcess> sink_;
};

TEST_F(SinkTest, ThreeEnvelopesOnOneConnectionByteForByte) {
  for (const bool pipelining : {true, false}) {
    SCOPED_TRACE(pipelining ? "pipelining" : "no pipelining");
    Start(pipelining ? std::vector<std::string>{} : std::vector<std::string>{"-p"});
    TakeStatEvents(0);
    std::vector<CEnvelope> envelopes;
    for (int i = 0; i < 3; ++i) envelopes.push_back(MakeEnvelope(kMessage, {"rcpt" + std::to_string(i) + "@y.test"}));
    for (auto& e : envelopes) ASSERT_TRUE(task_->AddEnvelope(e, "y.test"));
    for (auto& e : envelopes) EXPECT_EQ(WaitDone(e.GetId()), esFinished);

    const auto dumps = SinkDumps(dumps_);
    ASSERT_EQ(dumps.size(), 3u);
    for (const auto& dump : dumps) {
      // The sink writes LF line ends and undoes the dot-stuffing; the
      // message must come out exactly as queued, followed by the sink's
      // empty line.
      ASSERT_GE(dump.size(), WithLf(kMessage).size() + 1);
      EXPECT_EQ(dump.substr(dump.size() - WithLf(kMessage).size() - 1), WithLf(kMessage) + "\n");
      EXPECT_NE(dump.find("X-Mail-Args: <sender@x.test>"), std::string::npos);
    }
    // One connection for the three envelopes; no DSN (the sink offers DSN).
    EXPECT_EQ(TakeStatEvents(17).size(), 1u);
    EXPECT_TRUE(Dsns().empty());
    task_->Stop();
    task_.reset();
    sink_.reset();
    for (const auto& name : FolderNames(dumps_)) unlink((dumps_ + "/" + name).c_str());
  }
}

TEST_F(SinkTest, EightBitMessageToPeerWithout8BitMimeFails) {
  Start({"-8", "-N"});
  CEnvelope eight_bit = MakeEnvelope("Subject: \xe4\r\n\r\n\xfc\r\n", {"r@y.test"});
  eight_bit.Set8BitMime(true);
  ASSERT_TRUE(task_->AddEnvelope(eight_bit, "y.test"));
  EXPECT_EQ(WaitDone(eight_bit.GetId()), esFinished);
  EXPECT_TRUE(SinkDumps(dumps_).empty());
  const auto dsns = Dsns();
  ASSERT_EQ(dsns.size(), 1u);
  EXPECT_NE(dsns[0].find("<r@y.test>: 5.3.3"), std::string::npos) << dsns[0];
  EXPECT_NE(dsns[0].find("Remote host does not support 8BITMIME encoding"), std::string::npos);

  // The session stays usable: a 7-bit message after it is delivered.
  CEnvelope plain = MakeEnvelope(kMessage, {"r@y.test"});
  ASSERT_TRUE(task_->AddEnvelope(plain, "y.test"));
  EXPECT_EQ(WaitDone(plain.GetId()), esFinished);
  EXPECT_EQ(SinkDumps(dumps_).size(), 1u);
}

TEST_F(SinkTest, PeerFailuresDecideTheEnvelopesFate) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    RecipientFate fate;  // the worker's outcome for the recipient
    char state;
    const char* diagnostic;  // of a deferred envelope
    const char* dsn;         // text of the failed DSN, or null for none
  };
  const Case cases[] = {
      {"every recipient refused", {"-f", "RCPT"}, RecipientFate::kFailed, esFinished, nullptr, "<r@y.test>: 5.3.0"},
      {"final dot refused",
       {"-f", "."},
       RecipientFate::kFailed,
       esFinished,
       nullptr,
       "<r@y.test>: 5.3.0 (host 127.0.0.1)"},
      {"final dot deferred", {"-r", "."}, RecipientFate::kPutOff, esToSend, "450 4.3.0 Error: command failed", nullptr},
      {"connection dropped at the final dot",
       {"-q", "."},
       RecipientFate::kPutOff,
       esToSend,
       "421 4.4.1 Communication error",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.options);
    CEnvelope envelope = MakeEnvelope(kMessage, {"r@y.test"});
    ASSERT_TRUE(task_->AddEnvelope(envelope, "y.test"));
    EXPECT_EQ(WaitDone(envelope.GetId()), c.state);
    EXPECT_EQ(outcomes_->Fates(envelope.GetId()),
              (std::vector<std::pair<std::string, RecipientFate>>{{"r@y.test", c.fate}}));
    if (c.diagnostic) {
      EXPECT_EQ(Diagnostic(envelope.GetId()), c.diagnostic);
    }
    const auto dsns = Dsns();
    if (c.dsn) {
      ASSERT_EQ(dsns.size(), 1u);
      EXPECT_NE(dsns[0].find(c.dsn), std::string::npos) << dsns[0];
    } else {
      EXPECT_TRUE(dsns.empty());
    }
    task_->Stop();
    task_.reset();
    sink_.reset();
    for (const auto& name : FolderNames(queue_path_ + "/env")) {
      CEnvelope e;
      e.ReadFile(queue_path_ + "/env/" + name);
      MoveByStep(queue_, e, esFinished);
    }
  }
}

// Damaged messages among sound ones on one session: a data file that is
// gone, a FIFO (opened without waiting, never read), one emptied and one
// cut in half go to the corrupt folder with whatever their name holds, each
// with one log line, and nothing of them reaches the peer or a DSN; the
// sound messages beside them are delivered on the same connection.
TEST_F(SinkTest, DamagedDataFilesGoToCorruptAndAreNotSent) {
  Start({});
  TakeStatEvents(0);
  const struct {
    const char* name;
    std::function<void(const std::string& path)> damage;
    std::string why;
    bool data_kept;
  } cases[] = {
      {"missing", [](const std::string& path) { EXPECT_EQ(unlink(path.c_str()), 0); }, "is missing", false},
      {"FIFO",
       [](const std::string& path) {
         EXPECT_EQ(unlink(path.c_str()), 0);
         EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
       },
       "is no regular file", true},
      {"emptied", [](const std::string& path) { EXPECT_EQ(truncate(path.c_str(), 0), 0); },
       "holds 0 bytes, its envelope records " + std::to_string(kMessage.size()), true},
      {"halved", [](const std::string& path) { EXPECT_EQ(truncate(path.c_str(), kMessage.size() / 2), 0); },
       "holds " + std::to_string(kMessage.size() / 2) + " bytes, its envelope records " +
           std::to_string(kMessage.size()),
       true},
  };
  std::vector<CEnvelope> envelopes{MakeEnvelope(kMessage, {"first@y.test"})};
  std::vector<std::string> lines, aside;
  const std::string env = queue_path_ + "/env/", msgd = queue_path_ + "/msgd/", corrupt = queue_path_ + "/corrupt/";
  for (const auto& c : cases) {
    CEnvelope e = MakeEnvelope(kMessage, {std::string(c.name) + "@y.test"});
    c.damage(msgd + e.GetDataFile());
    const std::string name = std::string(1, esSending) + e.GetId();
    aside.push_back(name);
    if (c.data_kept) aside.push_back(e.GetDataFile());
    lines.push_back("Queue: " + env + name + ": its data file " + msgd + e.GetDataFile() + " " + c.why + "; moved to " +
                    corrupt + name +
                    (c.data_kept ? ", its data file beside it as " + corrupt + e.GetDataFile() : std::string()) + ".");
    envelopes.push_back(e);
  }
  envelopes.push_back(MakeEnvelope(kMessage, {"last@y.test"}));
  for (auto& e : envelopes) ASSERT_TRUE(task_->AddEnvelope(e, "y.test"));
  for (auto& e : envelopes) EXPECT_EQ(WaitDone(e.GetId()), esFinished) << e.GetRecipientAddresses()[0];

  const auto dumps = SinkDumps(dumps_);
  ASSERT_EQ(dumps.size(), 2u);
  for (const auto& dump : dumps)
    EXPECT_EQ(dump.substr(dump.size() - WithLf(kMessage).size() - 1), WithLf(kMessage) + "\n");
  EXPECT_EQ(TakeStatEvents(17).size(), 1u);
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(FolderNames(corrupt), aside);
  EXPECT_EQ(FolderNames(env), std::vector<std::string>{});
  for (const auto& line : lines) EXPECT_EQ(LogLinesWith(line).size(), 1u) << line;
  EXPECT_TRUE(Dsns().empty());
}

class ScriptedPeerTest : public ::testing::Test, public DeliveryFixture {
 protected:
  void Start(int size_limit = 0) {
    captures_ = Folder("captures");
    std::vector<std::string> argv = {"/usr/bin/python3", SCRIPTED_PEER, captures_};
    if (size_limit) argv.push_back(std::to_string(size_limit));
    peer_ = std::make_unique<PeerProcess>(argv, true);
    const int port = std::atoi(peer_->ReadLine().c_str());
    ASSERT_GT(port, 0) << "the scripted peer did not start";
    ASSERT_TRUE(WaitForPort(port));
    RouteTo(port);
    ASSERT_TRUE(StartWorker());
  }

  std::string captures_;
  std::unique_ptr<PeerProcess> peer_;
};

TEST_F(ScriptedPeerTest, EveryRecipientKeepsItsOwnResult) {
  Start();
  CEnvelope envelope = MakeEnvelope(kMessage, {"ok@y.test", "unknown@y.test", "grey@y.test", "full@y.test",
                                               "bare@y.test", "dmarc@y.test", "policy@y.test"});
  ASSERT_TRUE(task_->AddEnvelope(envelope, "y.test"));
  ASSERT_EQ(WaitDone(envelope.GetId()), esToSend);
  // The worker's outcome: each recipient as the next hop answered it.
  using Fates = std::vector<std::pair<std::string, RecipientFate>>;
  EXPECT_EQ(outcomes_->Fates(envelope.GetId()), (Fates{{"ok@y.test", RecipientFate::kDone},
                                                       {"unknown@y.test", RecipientFate::kFailed},
                                                       {"grey@y.test", RecipientFate::kPutOff},
                                                       {"full@y.test", RecipientFate::kPutOff},
                                                       {"bare@y.test", RecipientFate::kDone},
                                                       {"dmarc@y.test", RecipientFate::kFailed},
                                                       {"policy@y.test", RecipientFate::kFailed}}));

  // Accepted: delivered once, byte for byte with CR LF line ends.
  EXPECT_EQ(ReadWhole(captures_ + "/1.eml"), kMessage);
  EXPECT_EQ(ReadWhole(captures_ + "/1.rcpt"), "ok@y.test\nbare@y.test\n");
  // Deferred: back in "5" with the two temporary refusals only, the next
  // hop's own replies as the diagnostic.
  EXPECT_EQ(Stored(envelope.GetId()).GetRecipientAddresses(), (std::vector<std::string>{"grey@y.test", "full@y.test"}));
  EXPECT_EQ(Diagnostic(envelope.GetId()), "451 4.7.1 Greylisted, try again later; 452 4.2.2 Mailbox full");
  // The log says what the next hop said: each refused recipient's own
  // reply (a multi-line one on one line), the deferral's replies.
  const std::string id = envelope.GetId();
  const auto failed = [&](const std::string& rcpt) {
    return LogLinesWith(id + ": DELIVERED, rcpt=<" + rcpt + ">, server=<127.0.0.1>");
  };
  EXPECT_EQ(failed("unknown@y.test"),
            std::vector<std::string>{
                id + ": DELIVERED, rcpt=<unknown@y.test>, server=<127.0.0.1>, size=" + std::to_string(kMessage.size()) +
                ", status=Failed (refused at RCPT TO, no data sent: 550 5.1.1 User unknown)"});
  ASSERT_EQ(failed("policy@y.test").size(), 1u);
  EXPECT_NE(failed("policy@y.test")[0].find("status=Failed (refused at RCPT TO, no data sent: 550-5.7.1 Rejected by "
                                            "policy 550 5.7.1 see the policy page)"),
            std::string::npos);
  ASSERT_EQ(failed("ok@y.test").size(), 1u);
  EXPECT_NE(failed("ok@y.test")[0].find("status=Success (250 2.0.0 Message accepted)"), std::string::npos);
  EXPECT_EQ(LogLinesWith("SEND: " + id + ": Attempt to send envelope to 127.0.0.1 temporary failed"),
            std::vector<std::string>{"SEND: " + id +
                                     ": Attempt to send envelope to 127.0.0.1 temporary failed (451 4.7.1 Greylisted, "
                                     "try again later; 452 4.2.2 Mailbox full)."});
  // No data went to the recipients turned away at RCPT TO, and the log
  // says so.
  EXPECT_EQ(LogLinesWith(id + ": SEND: 127.0.0.1 refused").size(), 1u);
  EXPECT_EQ(LogLinesWith(id + ": SEND: 127.0.0.1 refused 5 of 7 recipients at RCPT TO; the data was sent to the 2 it "
                              "accepted only.")
                .size(),
            1u);
  EXPECT_TRUE(LogLinesWith("partially failed").empty());
  // Refused: one failed DSN naming both with their own status codes.
  const auto dsns = Dsns();
  ASSERT_EQ(dsns.size(), 1u);
  EXPECT_NE(dsns[0].find("<unknown@y.test>: 5.1.1\r\n    550 User unknown\r\n"), std::string::npos) << dsns[0];
  EXPECT_NE(dsns[0].find("<dmarc@y.test>: 5.7.26\r\n    550 Unauthenticated email is not accepted\r\n"),
            std::string::npos);
  // The enhanced code of a multi-line reply comes from its first line.
  EXPECT_NE(dsns[0].find("<policy@y.test>: 5.7.1\r\n"), std::string::npos);
  EXPECT_NE(dsns[0].find("Status: 5.7.1\r\n"), std::string::npos);
  EXPECT_EQ(dsns[0].find("grey@y.test"), std::string::npos);
  EXPECT_EQ(dsns[0].find("ok@y.test"), std::string::npos);
}

// The stored message keeps its bare CRs and LFs; on the wire each is a CR LF
// with the dot behind it stuffed, so "<CR>.<CR>" ends nothing at the next hop
// and the "commands" after it stay message text.
TEST_F(ScriptedPeerTest, BareLineEndsGoOutAsCrLfWithDotsStuffed) {
  Start();
  const std::string stored = "Subject: cr\r\n\r\nbody\r.\rMAIL FROM:<evil@x.test>\rRCPT TO:<ok@y.test>\n.lf\nend\r\n";
  CEnvelope envelope = MakeEnvelope(stored, {"ok@y.test"});
  ASSERT_TRUE(task_->AddEnvelope(envelope, "y.test"));
  ASSERT_EQ(WaitDone(envelope.GetId()), esFinished);
  EXPECT_EQ(ReadWhole(captures_ + "/1.eml"),
            "Subject: cr\r\n\r\nbody\r\n.\r\nMAIL FROM:<evil@x.test>\r\nRCPT TO:<ok@y.test>\r\n.lf\r\nend\r\n");
  EXPECT_EQ(FolderNames(captures_).size(), 2u);  // one message and its recipients
}

TEST_F(ScriptedPeerTest, GreylistingOfEveryRecipientDefersAndNeverBounces) {
  Start();
  CEnvelope envelope = MakeEnvelope(kMessage, {"grey@y.test", "full@y.test"});
  ASSERT_TRUE(task_->AddEnvelope(envelope, "y.test"));
  ASSERT_EQ(WaitDone(envelope.GetId()), esToSend);
  EXPECT_EQ(Stored(envelope.GetId()).GetRecipientAddresses(), (std::vector<std::string>{"grey@y.test", "full@y.test"}));
  EXPECT_TRUE(Dsns().empty());
  EXPECT_TRUE(FolderNames(captures_).empty());
  EXPECT_EQ(
      LogLinesWith(envelope.GetId() + ": SEND: 127.0.0.1 refused every recipient at RCPT TO; no data was sent.").size(),
      1u);
}

TEST_F(ScriptedPeerTest, SizeLimitOfThePeer) {
  Start(1000);
  CEnvelope big = MakeEnvelope("Subject: big\r\n\r\n" + std::string(2000, 'x') + "\r\n", {"ok@y.test"});
  CEnvelope exact = MakeEnvelope(std::string(998, 'y') + "\r\n", {"ok@y.test"});
  // One after the other: a refused message ends the session, and the
  // worker gives what it still held back to the queue for a later one.
  ASSERT_TRUE(task_->AddEnvelope(big, "y.test"));
  EXPECT_EQ(WaitDone(big.GetId()), esFinished);
  ASSERT_TRUE(task_->AddEnvelope(exact, "y.test"));
  EXPECT_EQ(WaitDone(exact.GetId()), esFinished);
  // Only the message within the limit reached the peer.
  EXPECT_EQ(ReadWhole(captures_ + "/1.eml"), std::string(998, 'y') + "\r\n");
  EXPECT_FALSE(FolderNames(captures_).size() > 2);
  const auto dsns = Dsns();
  ASSERT_EQ(dsns.size(), 1u);
  EXPECT_NE(dsns[0].find("<ok@y.test>: 5.3.4"), std::string::npos) << dsns[0];
  // The diagnostic is folded at its blanks, the next lines indented by four.
  std::string unfolded = dsns[0];
  for (size_t fold; (fold = unfolded.find("\r\n    ")) != std::string::npos;) unfolded.replace(fold, 6, " ");
  EXPECT_NE(unfolded.find("Message size is 2018, maximal message size for the remote host is 1000"), std::string::npos)
      << dsns[0];
}

// A DNS that fails every MX query with one resolver error.
class FailingDns : public DnsBackend {
 public:
  explicit FailingDns(int h_error) : h_error_(h_error) {}
  bool InitResolver() override { return true; }
  int QueryMX(const std::string&, unsigned char*, int, int& h_error) override {
    h_error = h_error_;
    return -1;
  }
  int LookupIPv4(const std::string&, const std::string&, std::vector<addr_t>&) override { return EAI_NONAME; }

 private:
  int h_error_;
};

class WorkerTest : public ::testing::Test, public DeliveryFixture {};

TEST_F(WorkerTest, ResolutionFailuresReachEveryEnvelope) {
  struct Case {
    const char* what;
    int h_error;
    char state;
    const char* dsn;
  };
  const Case cases[] = {
      {"temporary DNS failure", TRY_AGAIN, esToSend, nullptr},
      {"domain does not exist", HOST_NOT_FOUND, esFinished, "<r@nowhere.test>: 5.1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FailingDns dns(c.h_error);
    settings_.dns_backend = &dns;
    ASSERT_TRUE(StartWorker());
    CEnvelope first = MakeEnvelope("x\r\n", {"r@nowhere.test"});
    CEnvelope second = MakeEnvelope("y\r\n", {"r@nowhere.test"});
    ASSERT_TRUE(task_->AddEnvelope(first, "nowhere.test"));
    ASSERT_TRUE(task_->AddEnvelope(second, "nowhere.test"));
    for (const auto* e : {&first, &second}) {
      EXPECT_EQ(WaitDone(e->GetId()), c.state);
      const RecipientFate fate = c.state == esToSend ? RecipientFate::kPutOff : RecipientFate::kFailed;
      EXPECT_EQ(outcomes_->Fates(e->GetId()),
                (std::vector<std::pair<std::string, RecipientFate>>{{"r@nowhere.test", fate}}));
      if (c.state == esToSend) {
        EXPECT_EQ(Diagnostic(e->GetId()), "451 4.4.3 Temporary failure in name resolution");
      }
    }
    const auto dsns = Dsns();
    EXPECT_EQ(dsns.size(), c.dsn ? 2u : 0u);
    for (const auto& dsn : dsns) EXPECT_NE(dsn.find(c.dsn), std::string::npos) << dsn;
    task_->Stop();
    task_.reset();
    for (const auto& name : FolderNames(queue_path_ + "/env")) {
      CEnvelope e;
      e.ReadFile(queue_path_ + "/env/" + name);
      MoveByStep(queue_, e, esFinished);
    }
  }
}

TEST_F(WorkerTest, LoopAndUnreachableCache) {
  const ReservedPort nobody;
  const int port = nobody.port();
  RouteTo(port);
  {
    SCOPED_TRACE("the next hop is one of our own listening addresses");
    settings_.listen_addresses = {MakeListenAddress(0x7f000001, static_cast<uint16_t>(port))};
    ASSERT_TRUE(StartWorker());
    CEnvelope envelope = MakeEnvelope("x\r\n", {"r@y.test"});
    ASSERT_TRUE(task_->AddEnvelope(envelope, "y.test"));
    EXPECT_EQ(WaitDone(envelope.GetId()), esFinished);
    const auto dsns = Dsns();
    ASSERT_EQ(dsns.size(), 1u);
    EXPECT_NE(dsns[0].find("<r@y.test>: 5.3.5"), std::string::npos) << dsns[0];
    task_->Stop();
    task_.reset();
  }
  {
    SCOPED_TRACE("the only next hop refuses: it is cached as unreachable");
    settings_.listen_addresses.clear();
    ASSERT_TRUE(StartWorker());
    TakeStatEvents(0);
    CEnvelope envelope = MakeEnvelope("x\r\n", {"r@y.test"});
    ASSERT_TRUE(task_->AddEnvelope(envelope, "y.test"));
    EXPECT_EQ(WaitDone(envelope.GetId()), esToSend);
    EXPECT_EQ(Diagnostic(envelope.GetId()), "Destination host is unreachable");
    EXPECT_EQ(StatValues(17).size(), 1u);
    EXPECT_EQ(StatValues(21).size(), 1u);
    EXPECT_TRUE(unreachable_.Contains(MakeIPv4Addr(htonl(0x7f000001), htons(static_cast<uint16_t>(port)))));
  }
}

// Next hops of a forward route, whatever the host name: the addresses given.
class RoutesDns : public DnsBackend {
 public:
  explicit RoutesDns(std::vector<int> ports) : ports_(std::move(ports)) {}
  bool InitResolver() override { return true; }
  int QueryMX(const std::string&, unsigned char*, int, int& h_error) override {
    h_error = HOST_NOT_FOUND;
    return -1;
  }
  int LookupIPv4(const std::string&, const std::string&, std::vector<addr_t>& out) override {
    for (int port : ports_) out.push_back(MakeIPv4Addr(htonl(0x7f000001), htons(static_cast<uint16_t>(port))));
    return 0;
  }

 private:
  std::vector<int> ports_;
};

addr_t Loopback(int port) { return MakeIPv4Addr(htonl(0x7f000001), htons(static_cast<uint16_t>(port))); }

// The unreachable cache passes a dead next hop by only while another is left:
// a next hop that was down for a moment and is the only route is tried again
// (at the envelope's own retry time), and once it answers it leaves the
// cache.
TEST_F(SinkTest, UnreachableCacheNeverHoldsBackTheOnlyRoute) {
  dumps_ = Folder("dumps");
  const ReservedPort live_port;
  const int live = live_port.port();
  sink_ = StartSink(dumps_, live, {});
  ASSERT_TRUE(sink_) << "smtp-sink did not start";
  const ReservedPort dead_port;
  const int dead = dead_port.port();
  settings_.forward_routes = {"*.test [relay.test:25]"};
  {
    SCOPED_TRACE("a cached route is passed by for another");
    RoutesDns dns({dead, live});
    settings_.dns_backend = &dns;
    unreachable_.Add(Loopback(dead), 600, 0);
    ASSERT_TRUE(StartWorker());
    TakeStatEvents(0);
    CEnvelope envelope = MakeEnvelope(kMessage, {"r@y.test"});
    ASSERT_TRUE(task_->AddEnvelope(envelope, "y.test"));
    EXPECT_EQ(WaitDone(envelope.GetId()), esFinished);
    EXPECT_EQ(StatValues(22).size(), 1u);  // skipped through the cache
    EXPECT_TRUE(unreachable_.Contains(Loopback(dead)));
    task_->Stop();
    task_.reset();
  }
  {
    SCOPED_TRACE("the only route is cached but answers again");
    RoutesDns dns({live});
    settings_.dns_backend = &dns;
    unreachable_.Add(Loopback(live), 600, 0);
    ASSERT_TRUE(StartWorker());
    TakeStatEvents(0);
    CEnvelope envelope = MakeEnvelope(kMessage, {"r@y.test"});
    ASSERT_TRUE(task_->AddEnvelope(envelope, "y.test"));
    EXPECT_EQ(WaitDone(envelope.GetId()), esFinished);
    EXPECT_TRUE(StatValues(22).empty());
    EXPECT_FALSE(unreachable_.Contains(Loopback(live)));
  }
  EXPECT_EQ(SinkDumps(dumps_).size(), 2u);
}

// The next hop of RoutesDns, once the test lets the lookup answer: the worker
// waits in it while the test takes every descriptor away.
class GatedDns : public RoutesDns {
 public:
  using RoutesDns::RoutesDns;
  int LookupIPv4(const std::string& host, const std::string& port, std::vector<addr_t>& out) override {
    std::unique_lock lock(lock_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    return RoutesDns::LookupIPv4(host, port, out);
  }
  bool WaitEntered() {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// The daemon's own descriptor shortage is no fault of the next hop: it is
// logged as what it is, once for a run (the count names the limit), and the
// host is not cached as unreachable.
TEST_F(WorkerTest, NoDescriptorForTheConnectionNeverMarksTheHost) {
  if (kSanitizerRuntime) GTEST_SKIP() << "the sanitizers need descriptors of their own to check a throw";
  const LoopbackListener listener(5);
  settings_.forward_routes = {"*.test [relay.test:25]"};
  GatedDns dns({listener.port()});
  settings_.dns_backend = &dns;
  FailureRunLog runs(kLogError, kLogChannelSystem);
  settings_.local_failures = &runs;
  ASSERT_TRUE(StartWorker());
  CEnvelope envelope = MakeEnvelope("x\r\n", {"r@y.test"});
  ASSERT_TRUE(task_->AddEnvelope(envelope, "y.test"));
  ASSERT_TRUE(dns.WaitEntered());
  const size_t unreachable_before = LogLinesWith("is unreachable.").size();
  const std::string line =
      envelope.GetId() +
      ": SEND: Cannot connect to 127.0.0.1: no socket (Too many open files: open files are limited to ";
  {
    const NoDescriptorLeft none;
    ASSERT_TRUE(none.ok());
    dns.Release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (LogLinesWith(line).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string sent;
  for (const std::string& l : LogLinesWith("SEND: ")) sent += l + "\n";
  ASSERT_EQ(LogLinesWith(line).size(), 1u) << sent;
  EXPECT_NE(LogLinesWith(line)[0].find("); the host is not marked unreachable"), std::string::npos);
  EXPECT_EQ(LogLinesWith("is unreachable.").size(), unreachable_before);
  EXPECT_FALSE(unreachable_.Contains(Loopback(listener.port())));
  task_->Stop();
}

// A peer that accepts the connection but never greets: the worker is stuck
// in its login while the test hands over more envelopes.
TEST_F(WorkerTest, HoldsAtMostEightAndRequeuesAfterAFailedSession) {
  LoopbackListener listener(5);
  RouteTo(listener.port());
  ASSERT_TRUE(StartWorker());

  CEnvelope first = MakeEnvelope("x\r\n", {"r@y.test"});
  ASSERT_TRUE(task_->AddEnvelope(first, "y.test"));
  for (int i = 0; i < 200 && task_->QueuedEnvelopes() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string status;
  task_->GetStatus(status);
  EXPECT_EQ(status, "y.test");

  std::vector<CEnvelope> more;
  for (int i = 0; i < 9; ++i) more.push_back(MakeEnvelope("y\r\n", {"r@y.test"}));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(task_->AddEnvelope(more[i], "y.test")) << i;
  EXPECT_FALSE(task_->AddEnvelope(more[8], "y.test"));
  EXPECT_EQ(StateOf(more[8].GetId()), esToSend);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(StateOf(more[i].GetId()), esSending);

  // Dropping the pending connection fails the login: the current envelope is
  // deferred, the queued ones go back to "5" untouched.
  close(listener.Release());
  EXPECT_EQ(WaitDone(first.GetId()), esToSend);
  EXPECT_EQ(Diagnostic(first.GetId()), "421 4.4.1 Communication error");
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(StateOf(more[i].GetId()), esToSend);
    EXPECT_EQ(Diagnostic(more[i].GetId()), "");
  }
  task_->GetStatus(status);
  EXPECT_EQ(status, "");
}

// A next hop that greets one byte at a time, each well within the read
// time-out: the greeting step's time-out must still end the login.
TEST_F(WorkerTest, TricklingNextHopIsBoundByTheStepTimeout) {
  LoopbackListener listener(5);
  std::atomic<bool> done{false};
  std::thread peer([&] {
    const int fd = listener.Accept();
    if (fd < 0) return;
    const std::string greeting = "220 slow.test ESMTP trickling along\r\n";
    for (size_t i = 0; i < greeting.size() && !done; ++i) {
      if (send(fd, &greeting[i], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    close(fd);
  });
  RouteTo(listener.port());
  settings_.read_timeout = 2;
  settings_.initial_timeout = settings_.quit_timeout = 1;
  ASSERT_TRUE(StartWorker());
  CEnvelope envelope = MakeEnvelope("x\r\n", {"r@y.test"});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(task_->AddEnvelope(envelope, "y.test"));
  EXPECT_EQ(WaitDone(envelope.GetId(), 30000), esToSend);
  // The greeting alone takes over 18 seconds to arrive; the bound is the
  // time-outs that may run one after the other and a loaded machine's margin.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(settings_.initial_timeout + settings_.read_timeout + settings_.quit_timeout + 5));
  done = true;
  peer.join();
}

// How a played next hop answers the final dot: at once, after a while (a
// content filter that checks the message first), or never (the session then
// lasts until the worker gives up on it).
struct DotReply {
  std::chrono::milliseconds after{0};
  bool answered = true;
};

// A next hop played by the test on one connection: lines in, replies out,
// every wait bounded.
class PlayedSession {
 public:
  explicit PlayedSession(int fd) : fd_(fd) {}
  ~PlayedSession() { close(fd_); }
  PlayedSession(const PlayedSession&) = delete;
  PlayedSession& operator=(const PlayedSession&) = delete;

  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next line without its CR LF; false when the peer went or was silent
  // for 30 seconds.
  bool ReadLine(std::string& line) {
    for (;;) {
      const size_t end = input_.find("\r\n");
      if (end != std::string::npos) {
        line = input_.substr(0, end);
        input_.erase(0, end + 2);
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      char buffer[4096];
      if (poll(&p, 1, 30000) != 1) return false;
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      input_.append(buffer, static_cast<size_t>(got));
    }
  }
  // An ordinary session after the greeting: every command taken, every
  // message counted once its final dot came.
  void Serve(std::atomic<int>& messages, DotReply dot = {}) {
    std::string line;
    while (ReadLine(line)) {
      const std::string verb = line.substr(0, 4);
      if (verb == "EHLO") {
        Send("250-hop.test\r\n250 8BITMIME\r\n");
      } else if (verb == "DATA") {
        Send("354 go on\r\n");
        while (ReadLine(line) && line != ".") {
        }
        ++messages;
        if (!dot.answered) {
          while (ReadLine(line)) {
          }
          return;
        }
        std::this_thread::sleep_for(dot.after);
        Send("250 2.0.0 queued\r\n");
      } else if (verb == "QUIT") {
        Send("221 2.0.0 bye\r\n");
        return;
      } else {
        Send("250 2.0.0 ok\r\n");
      }
    }
  }

 private:
  int fd_;
  std::string input_;
};

// A next hop whose reply carries a NUL and whose session then ends inside
// that line: its message is put off, and the next session of the same worker
// to that host reads its greeting at once and delivers (it would wait out
// the greeting's time-out if the rest of the bad line were still looked for).
TEST_F(WorkerTest, ANulInAReplyCostsOnlyItsOwnSession) {
  LoopbackListener listener(5);
  std::atomic<int> messages{0};
  std::thread peer([&] {
    for (int session = 0;; ++session) {
      const int fd = listener.Accept();
      if (fd < 0) return;
      PlayedSession played(fd);
      std::string ehlo;
      if (!played.Send("220 hop.test ESMTP\r\n") || !played.ReadLine(ehlo)) continue;
      if (session == 0) {
        played.Send(std::string("250-hop.test") + '\0' + " rest of a line that never ends");
      } else {
        played.Send("250-hop.test\r\n250 8BITMIME\r\n");
        played.Serve(messages);
      }
    }
  });
  RouteTo(listener.port());
  settings_.read_timeout = 120;
  ASSERT_TRUE(StartWorker());
  CEnvelope first = MakeEnvelope("Subject: first\r\n\r\nx\r\n", {"r@y.test"});
  ASSERT_TRUE(task_->AddEnvelope(first, "y.test"));
  EXPECT_EQ(WaitDone(first.GetId()), esToSend);
  // The deferral names why the reply was refused.
  EXPECT_EQ(Diagnostic(first.GetId()), "421 4.4.1 Communication error: the reply holds a NUL character");
  EXPECT_EQ(messages, 0);
  CEnvelope second = MakeEnvelope("Subject: second\r\n\r\ny\r\n", {"r@y.test"});
  ASSERT_TRUE(task_->AddEnvelope(second, "y.test"));
  EXPECT_EQ(WaitDone(second.GetId()), esFinished) << Diagnostic(second.GetId());
  EXPECT_EQ(messages, 1);
  task_->Stop();
  shutdown(listener.fd(), SHUT_RDWR);
  peer.join();
}

// The reply to the final dot waits the data termination time-out, not the
// read time-out: a next hop that answers after a while (it checks the
// message first) gets one copy. One that never answers costs one copy an
// attempt: the envelope waits its back-off and is not sent again meanwhile.
TEST_F(WorkerTest, TheReplyToTheFinalDotWaitsItsOwnTimeout) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered);
    LoopbackListener listener(5);
    std::atomic<int> messages{0};
    std::atomic<int> sessions{0};
    // Later than the read time-out and the receive slice after which it
    // is looked at.
    const DotReply dot{std::chrono::milliseconds(8000), answered};
    std::thread peer([&] {
      for (;;) {
        const int fd = listener.Accept();
        if (fd < 0) return;
        ++sessions;
        PlayedSession played(fd);
        if (played.Send("220 hop.test ESMTP\r\n")) played.Serve(messages, dot);
      }
    });
    RouteTo(listener.port());
    settings_.read_timeout = 1;
    settings_.data_termination_timeout = answered ? 120 : 3;
    ASSERT_TRUE(StartWorker());
    CEnvelope envelope = MakeEnvelope("Subject: slow\r\n\r\nx\r\n", {"r@y.test"});
    ASSERT_TRUE(task_->AddEnvelope(envelope, "y.test"));
    const std::string id = envelope.GetId();
    if (answered) {
      EXPECT_EQ(WaitDone(id, 120000), esFinished) << Diagnostic(id);
      EXPECT_EQ(messages, 1);
    } else {
      ASSERT_EQ(WaitDone(id, 60000), esToSend);
      EXPECT_EQ(Diagnostic(id), "421 Answer timeout.");
      EXPECT_EQ(LogLinesWith("SEND: " + id + ": Attempt to send envelope to 127.0.0.1 temporary failed").size(), 1u);
      time_t first, last, next;
      std::string diagnostic;
      Stored(id).GetRetryInfo(first, last, next, diagnostic);
      EXPECT_EQ(next - last, backoff_[0]);
      EXPECT_EQ(messages, 1);
      // The next attempt, once its wait is over, sends one more copy.
      CEnvelope again = Stored(id);
      ASSERT_TRUE(task_->AddEnvelope(again, "y.test"));
      ASSERT_EQ(WaitDone(id, 60000), esToSend);
      EXPECT_EQ(messages, 2);
      EXPECT_EQ(sessions, 2);
    }
    task_->Stop();
    task_.reset();
    shutdown(listener.fd(), SHUT_RDWR);
    peer.join();
  }
}

// A stop that comes right after the hand-over, before the worker has taken
// the envelope or connected: nothing is sent, and the envelope is back in
// "5" at once, not left in "6" for the start-up recovery.
TEST_F(WorkerTest, StopBeforeTheConnectPutsTheEnvelopeBackInFive) {
  const ReservedPort nobody;
  const int port = nobody.port();
  RouteTo(port);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(StartWorker());
    CEnvelope envelope = MakeEnvelope("x\r\n", {"r@y.test"});
    ASSERT_TRUE(task_->AddEnvelope(envelope, "y.test"));
    task_->Stop();
    EXPECT_EQ(StateOf(envelope.GetId()), esToSend);
    task_.reset();
  }
}

TEST_F(WorkerTest, StopWhileLingeringQuitsAndClosesTheSession) {
  if (access("/usr/sbin/smtp-sink", X_OK) != 0) GTEST_SKIP() << "smtp-sink (postfix) is not installed";
  const std::string dumps = Folder("dumps");
  const ReservedPort reserved;
  const int port = reserved.port();
  auto sink = StartSink(dumps, port, {});
  ASSERT_TRUE(sink);
  RouteTo(port);
  ASSERT_TRUE(StartWorker());
  TakeStatEvents(0);
  CEnvelope envelope = MakeEnvelope(kMessage, {"r@y.test"});
  ASSERT_TRUE(task_->AddEnvelope(envelope, "y.test"));
  for (int i = 0; i < 500 && StateOf(envelope.GetId()) != esFinished; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(StateOf(envelope.GetId()), esFinished);
  // The envelope is finished a moment before the worker starts lingering.
  for (int i = 0; i < 100 && task_->GetSendState() != ssNoop; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(task_->GetSendState(), ssNoop);  // lingering for 1.5 seconds
  const auto before = std::chrono::steady_clock::now();
  task_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1400));
  // The session was closed: the current-connections counter is back at 0.
  int current = 0;
  for (const int v : StatValues(18)) current += v;
  EXPECT_EQ(current, 0);
  EXPECT_EQ(SinkDumps(dumps).size(), 1u);
  EXPECT_FALSE(task_->AddEnvelope(envelope, "y.test"));
}

}  // namespace
