// The socket layer on the loopback: failed connects, the port probe of
// Bind, end of stream, time-outs and cancel during a wait.
#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/updater_transfer/peers.h"
#include "updater/model/tests/recording_log.h"
#include "updater/transfer/net_api.h"
#include "updater/transfer/net_core.h"
#include "updater/transfer/std_socket.h"
#include "updater/transfer/tests/scripted_callbacks.h"

namespace {

using ::testing::HasSubstr;

TEST(StdSocket, ConnectToAClosedPortFailsAtOnce) {
  RecordingLog log;
  stdSocket socket(&log, 30);
  ASSERT_TRUE(socket.Create());
  const ReservedPort nobody;
  const int port = nobody.port();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(socket.Connect("127.0.0.1", port), 0);
  // Refused at once, not after the connect time-out of 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_THAT(log.All(), HasSubstr("Could not connect to 127.0.0.1:" + std::to_string(port)));
  stdSocket closed(&log, 30);
  EXPECT_EQ(closed.Recv(nullptr, 0, 0), kSockError);
  EXPECT_EQ(closed.Send("x", 1, 0), kSockError);
}

TEST(StdSocket, BindRefusesAPortSomeoneListensOn) {
  LoopbackListener listener(4);
  stdSocket socket(nullptr, 30);
  ASSERT_TRUE(socket.Create());
  EXPECT_FALSE(socket.Bind(listener.port()));
  EXPECT_TRUE(socket.Bind(0));
  EXPECT_NE(socket.BoundPort(), 0);
}

TEST(StdSocket, EndOfStreamAndTimeOut) {
  LoopbackListener listener(4);
  RecordingLog log;
  stdSocket socket(&log, 2);
  ASSERT_TRUE(socket.Create());
  ASSERT_EQ(socket.Connect("127.0.0.1", listener.port()), 1);
  const int peer = listener.Accept();
  ASSERT_EQ(socket.SendFully("ping", 4), 4);
  EXPECT_TRUE(socket.IsProcessingRequest());
  char buffer[16];
  // Nothing comes within the two seconds of the time-out.
  EXPECT_EQ(socket.Recv(buffer, sizeof buffer, 0), kSockTimedOut);
  EXPECT_TRUE(socket.IsProcessingRequest());
  // The peer reads what it got before it closes, so the close is a clean end.
  ASSERT_EQ(read(peer, buffer, 4), 4);
  close(peer);
  EXPECT_EQ(socket.Recv(buffer, sizeof buffer, 0), 0);
  EXPECT_FALSE(socket.IsProcessingRequest());
}

TEST(StdSocket, CancelDuringAWait) {
  LoopbackListener listener(4);
  RecordingLog log;
  netCore core;
  ASSERT_EQ(core.Init(&log), kNetOk);
  ScriptedCallbacks callbacks;
  core.SetProgressObject(&callbacks);
  stdSocket socket(&core);
  ASSERT_TRUE(socket.Create());
  ASSERT_EQ(socket.Connect("127.0.0.1", listener.port()), 1);
  const int peer = listener.Accept();
  // Go on for the first waits, then cancel.
  callbacks.answers = {0, 0};
  callbacks.answer_after_bytes = 0;
  callbacks.late_answer = kDownloadCancel;
  char buffer[16];
  EXPECT_EQ(socket.Recv(buffer, sizeof buffer, 0), kSockCancelled);
  EXPECT_THAT(log.All(), HasSubstr("Canceled by external request."));
  close(peer);
}

}  // namespace

namespace {

// Inside a network namespace of its own nothing can be looked up, and no
// query leaves the machine: the module's resolve error shows.
TEST(NetResolve, UnresolvableHostGivesTheResolveError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(100);
    if (NetInit(nullptr) != kNetOk) _exit(101);
    // "localhost" is a whole name, not a prefix that skips the look-up.
    if (NetSetURL("http://localhost.example.test/", false) != kNetResolveFailed) _exit(102);
    _exit(static_cast<int>(NetSetURL("http://updates.example.test/", false)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(kNetResolveFailed));
}

}  // namespace
