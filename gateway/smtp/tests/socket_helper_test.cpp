// The socket helper: line ends and length limits, deadlines and time-outs,
// closed peers, and sends a peer does not read.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/smtp/send_task.h"
#include "gateway/smtp/smtp_exceptions.h"
#include "gateway/smtp/socket_helper.h"

namespace {

class TestHelper : public CSocketHelper {
 public:
  using CSocketHelper::SetReadSliceMs;
};

class SocketHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    helper_.SetSocket(fds_[0]);
    ASSERT_TRUE(helper_.SetBufferSize(8192));
    helper_.SetReadSliceMs(50);
  }
  void TearDown() override {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void Peer(const std::string& bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void ClosePeer() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  std::string ReadReply(const ESMTPException& e) { return e.ReplyText(); }

  int fds_[2] = {-1, -1};
  TestHelper helper_;
};

TEST_F(SocketHelperTest, LineEndsAndCarriageReturns) {
  struct Case {
    std::string input;
    bool keep;
    std::string line;
  } const cases[] = {
      {"HELO x\n", false, "HELO x"},
      {"HELO x\n", true, "HELO x\r\n"},
      {"HELO x\r\n", false, "HELO x"},
      {"a\rb\r\n", false, "a\rb"},
      // Every CR inside a line is kept; those before the LF end it.
      {"ab\r\r"
       "c\n",
       false, "ab\r\rc"},
      {"ab\r\r\n", true, "ab\r\n"},
      {"a\rbc\n", false, "a\rbc"},
      {"\r\n", true, "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Peer(c.input);
    EXPECT_EQ(helper_.ReadLine(c.keep), c.line);
    EXPECT_EQ(helper_.BufferedBytes(), 0u);
  }
}

TEST_F(SocketHelperTest, PipelinedLinesComeOneByOne) {
  Peer("MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n");
  EXPECT_EQ(helper_.ReadLine(false), "MAIL FROM:<a@b>");
  ClosePeer();  // further lines must come from the buffer alone
  EXPECT_EQ(helper_.ReadLine(false), "RCPT TO:<c@d>");
  EXPECT_EQ(helper_.ReadLine(true), "DATA\r\n");
}

TEST_F(SocketHelperTest, LineLengthLimit) {
  Peer(std::string(1000, 'x') + "\r\n");
  EXPECT_EQ(helper_.ReadLine(false).size(), 1000u);
  Peer(std::string(998, 'x') + "\r\n");
  EXPECT_EQ(helper_.ReadLine(true).size(), 1000u);
  // The appended CR LF makes this one too long after its end was read: the
  // next line is whole.
  Peer(std::string(999, 'x') + "\r\nNEXT\r\n");
  EXPECT_THROW(helper_.ReadLine(true), ESMTP500_1);
  EXPECT_EQ(helper_.ReadLine(true), "NEXT\r\n");
}

// A bad line costs only itself: the rest of it is dropped, also when it
// arrives later, and what follows it is read, from the same segment or not.
TEST_F(SocketHelperTest, BadLineDropsOnlyItsOwnRest) {
  struct Case {
    std::string first, later;
    bool too_long;
  } const cases[] = {
      {std::string(1001, 'x'), std::string(50, 'y') + "\r\nNEXT\r\n", true},
      {std::string(1005, 'x') + "\r\nNEXT\r\n", "", true},
      // A NUL where the line reaches its limit is a bad byte, not a long line.
      {std::string(1000, 'x') + std::string("\0\r\nNEXT\r\n", 9), "", false},
      {std::string("ab\0cd\r\nNEXT\r\n", 13), "", false},
      {std::string("ab\0", 3), std::string("cd\0\r\nNEXT\r\n", 11), false},
  };
  helper_.SetTimeouts(2, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.size());
    Peer(c.first);
    try {
      helper_.ReadLine(false);
      FAIL();
    } catch (const ESMTPException& e) {
      EXPECT_EQ(e.ReplyText(), c.too_long ? "500 5.3.3 Line too long" : "500 5.6.0 Bad character");
    }
    if (!c.later.empty()) Peer(c.later);
    EXPECT_EQ(helper_.ReadLine(false), "NEXT");
    EXPECT_FALSE(helper_.LastLineStartedAfterBare());
    EXPECT_EQ(helper_.BufferedBytes(), 0u);
  }
  // A dropped line ended by a bare LF is remembered for the line after it.
  Peer(std::string("a\0b\nNEXT\r\n", 10));
  EXPECT_THROW(helper_.ReadLine(true), ESMTP500_2);
  EXPECT_EQ(helper_.ReadLine(true), "NEXT\r\n");
  EXPECT_TRUE(helper_.LastLineStartedAfterBare());
}

// A peer that trickles bytes within every slice is still held to the step's
// deadline, not only to the wait for each slice.
TEST_F(SocketHelperTest, StepDeadlineBoundsTheWholeLine) {
  helper_.SetTimeouts(60, 1);
  std::atomic<bool> done{false};
  // A byte every 25 ms for up to 10 s, far past the step's deadline and the
  // margin a loaded machine needs.
  std::thread trickle([&] {
    for (int i = 0; i < 400 && !done; ++i) {
      Peer("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    helper_.ReadLineBefore(false, NowMonotonicMs() + 300);
    ADD_FAILURE();
  } catch (const ESMTPTimeout& e) {
    EXPECT_EQ(e.ReplyText(), "421 Answer timeout.");
  }
  done = true;
  trickle.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300 + 5000));
}

TEST_F(SocketHelperTest, LinesLongerThanASmallBuffer) {
  ASSERT_TRUE(helper_.SetBufferSize(16));
  Peer(std::string(40, 'x') + "\r\nnext\r\n");
  EXPECT_EQ(helper_.ReadLine(false), std::string(40, 'x'));
  EXPECT_EQ(helper_.ReadLine(false), "next");
}

// A long run of CRs inside a line is refused like any overlong line, and
// what follows the line is read. (The run is only counted while it lasts:
// the memory it could take shows in the daemon's peak size, not here.)
TEST_F(SocketHelperTest, LongRunOfCarriageReturnsIsRefused) {
  helper_.SetTimeouts(10, 1);
  std::thread writer([this] {
    const std::string run(1 << 16, '\r');
    for (int i = 0; i < 64; ++i) Peer(run);
    Peer("x\r\nNEXT\r\n");
  });
  EXPECT_THROW(helper_.ReadLine(true), ESMTP500_1);
  EXPECT_EQ(helper_.ReadLine(true), "NEXT\r\n");
  writer.join();
}

TEST_F(SocketHelperTest, ReadTimeoutAfterDeadline) {
  helper_.SetTimeouts(0, 1);
  Peer("partial");
  try {
    helper_.ReadLine(false);
    FAIL();
  } catch (const ESMTPTimeout& e) {
    EXPECT_EQ(e.ReplyText(), "421 Read: read timeout.");
  }
  EXPECT_EQ(helper_.BufferedBytes(), 0u);
}

// The wait for the reply to the final dot: the step's deadline alone bounds
// it, a read time-out far shorter does not cut it; past the deadline it
// ends as any step.
TEST_F(SocketHelperTest, AWholeWaitOutlastsTheReadTimeout) {
  helper_.SetTimeouts(0, 1);
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Peer("250 late\r\n");
  });
  EXPECT_EQ(helper_.ReadLineWithin(false, NowMonotonicMs() + 60000), "250 late");
  late.join();
  try {
    helper_.ReadLineWithin(false, NowMonotonicMs() + 200);
    ADD_FAILURE();
  } catch (const ESMTPTimeout& e) {
    EXPECT_EQ(e.ReplyText(), "421 Answer timeout.");
  }
}

TEST_F(SocketHelperTest, SilentSlicesBeforeDeadlineAreIgnored) {
  helper_.SetTimeouts(5, 1);
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Peer("late line\r\n");
  });
  EXPECT_EQ(helper_.ReadLine(false), "late line");
  late.join();
}

// Each byte moved either way counts as progress; waiting for the peer does
// not. A delivery that keeps moving bytes is never taken for a stalled one.
TEST_F(SocketHelperTest, BytesMovedAreProgressAndWaitingIsNot) {
  FakeClock clock;
  SetCurrentClock(&clock);
  EXPECT_EQ(helper_.LastProgressMs(), 0);
  clock.AdvanceMs(1000);
  ASSERT_TRUE(helper_.Send("DATA\r\n"));
  EXPECT_EQ(helper_.LastProgressMs(), 1000);
  clock.AdvanceMs(1000);
  Peer("354 go\r\n");
  EXPECT_EQ(helper_.ReadLine(false), "354 go");
  EXPECT_EQ(helper_.LastProgressMs(), 2000);
  SetCurrentClock(nullptr);  // the read time-out needs a clock that runs
  helper_.SetTimeouts(0, 1);
  EXPECT_THROW(helper_.ReadLine(false), ESMTPTimeout);
  EXPECT_EQ(helper_.LastProgressMs(), 2000);

  struct Case {
    int64_t now, step_started, progress, reply_wait;
    bool stalled;
  } const cases[] = {
      {10'000, 0, 0, 0, true},                             // a step that has moved nothing for long
      {10'000, 0, 9'000, 0, false},                        // a long step whose bytes flow
      {10'000, 9'000, 0, 0, false},                        // a step just begun
      {10'000, 0, 10'000 - kStalledAfterMs, 0, false},     // right at the limit
      {10'000, 0, 10'000 - kStalledAfterMs - 1, 0, true},  // just past it
      // A reply that trickles in moves bytes and makes no progress.
      {10'000, 0, 9'999, 10'000 - kStalledAfterMs - 1, true},
      {10'000, 0, 9'999, 10'000 - kStalledAfterMs, false},
      {10'000, 9'000, 9'999, 9'500, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StalledAt(c.now, c.step_started, c.progress, c.reply_wait), c.stalled) << c.now - c.progress;
  }
  // A session waiting on a reply a while takes new envelopes last, long
  // before it counts as stalled.
  EXPECT_FALSE(SlowReplyAt(10'000, 0));
  EXPECT_FALSE(SlowReplyAt(10'000, 10'000 - kSlowReplyAfterMs));
  EXPECT_TRUE(SlowReplyAt(10'000, 10'000 - kSlowReplyAfterMs - 1));
  EXPECT_LT(kSlowReplyAfterMs, kStalledAfterMs);
}

TEST_F(SocketHelperTest, ClosedPeer) {
  Peer("no end");
  ClosePeer();
  try {
    helper_.ReadLine(false);
    FAIL();
  } catch (const ESockErr& e) {
    EXPECT_EQ(e.ReplyText(), "421 Read: connection closed by remote host.");
  }
}

// A connection that ended inside a refused line, or after CRs whose meaning
// was still open, leaves nothing to the next one on the same helper: its
// first line is read from its first byte, at once.
TEST_F(SocketHelperTest, ANewConnectionReadsFromItsFirstByte) {
  const std::string endings[] = {std::string("250-peer\0 rest", 14), std::string(1001, 'x'), "250 ok\r\r"};
  helper_.SetTimeouts(30, 1);
  for (const bool new_buffer : {false, true}) {
    for (const std::string& ending : endings) {
      SCOPED_TRACE(ending.substr(0, 8) + (new_buffer ? ", new buffer" : ", same buffer"));
      Peer(ending);
      ClosePeer();
      bool closed = false;
      for (int read = 0; read < 3 && !closed; ++read) {
        try {
          helper_.ReadLine(false);
        } catch (const ESockErr&) {
          closed = true;
        } catch (const ESMTPException&) {
        }
      }
      ASSERT_TRUE(closed);
      close(fds_[0]);
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
      helper_.SetSockets(fds_[0], fds_[0]);
      if (new_buffer) {
        ASSERT_TRUE(helper_.SetBufferSize(8192));
      }
      Peer("220 next.test\r\n");
      EXPECT_EQ(helper_.ReadLineBefore(true, NowMonotonicMs() + 10000), "220 next.test\r\n");
      EXPECT_TRUE(helper_.LastLineEndedCRLF());
      EXPECT_FALSE(helper_.LastLineStartedAfterBare());
    }
  }
}

TEST_F(SocketHelperTest, StopBreaksAWaitingRead) {
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    helper_.Stop();
  });
  try {
    helper_.ReadLine(false);
    FAIL();
  } catch (const EProtoBreak& e) {
    EXPECT_EQ(e.ReplyText(), "421 Service not available, closing transmission channel");
  }
  stopper.join();
  EXPECT_TRUE(helper_.IsAborted());
}

TEST_F(SocketHelperTest, SendReachesThePeer) {
  EXPECT_TRUE(helper_.Send("250 OK\r\n"));
  EXPECT_TRUE(helper_.SendText("221 Bye\r\n", 2));
  char buf[64] = {};
  ASSERT_EQ(read(fds_[1], buf, sizeof buf), 17);
  EXPECT_STREQ(buf, "250 OK\r\n221 Bye\r\n");
}

TEST_F(SocketHelperTest, SendToClosedPeerThrowsWithoutSignal) {
  ClosePeer();
  try {
    helper_.Send("250 OK\r\n");
    FAIL();
  } catch (const ESockErr& e) {
    EXPECT_EQ(e.ReplyText().rfind("421 Send: an error occured on send call, errno=", 0), 0u);
  }
}

TEST_F(SocketHelperTest, SendTimesOutWhenPeerDoesNotRead) {
  const std::string chunk(1 << 16, 'x');
  try {
    for (int i = 0; i < 1000; ++i) helper_.Send(chunk, 1);
    FAIL();
  } catch (const ESMTPTimeout& e) {
    EXPECT_EQ(e.ReplyText(), "421 Send: send timeout.");
  }
}

TEST_F(SocketHelperTest, OneLargeSendTimesOutWhenPeerDoesNotRead) {
  // Far more than the socket buffers hold, in one call: the write time-out
  // must end it even though the socket said it was writable.
  const std::string big(16 << 20, 'x');
  auto sending = std::async(std::launch::async, [&] {
    try {
      helper_.Send(big, 1);
    } catch (const ESMTPTimeout& e) {
      return e.ReplyText();
    }
    return std::string("sent");
  });
  if (sending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    shutdown(fds_[1], SHUT_RDWR);  // lets the blocked send end
    FAIL() << "Send did not return";
  }
  EXPECT_EQ(sending.get(), "421 Send: send timeout.");
}

}  // namespace
