// Console messages, default answers, the message queue and the result
// mapping.
#include "updater/frontend/console_callbacks.h"

#include <gtest/gtest.h>

#include "updater/frontend/orvalle_main.h"
#include "updater/frontend/run_state.h"
#include "updater/transfer/message_queue.h"

namespace {

struct Printed {
  std::string out;
  std::string err;
};

Printed Show(const Message& message) {
  MyCallbacks callbacks;
  Message copy = message;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  callbacks.OnMessage(&copy);
  return {testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

TEST(ConsoleTest, MessagesByTable) {
  FrontEnd().SilentMode = false;
  EXPECT_EQ(Show(Message(0, 14)).out, "Downloading remote file\n");
  EXPECT_EQ(Show(Message(1, 60, "base.avc")).out, "Download failure base.avc\n");
  EXPECT_EQ(Show(Message(1, 29, "x")).out, "");
  EXPECT_EQ(Show(Message(0, 62)).out, "");
  EXPECT_EQ(Show(Message(2, 14)).out, "");
  Printed unknown = Show(Message(1, 99));
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Unknown message passed 99\n");
  EXPECT_EQ(Show(Message(5, 14)).err, "Unknown message type passed 5\n");
  FrontEnd().SilentMode = true;
  EXPECT_EQ(Show(Message(0, 14)).out, "");
  EXPECT_EQ(Show(Message(1, 99)).err, "");
  FrontEnd().SilentMode = false;
}

TEST(ConsoleTest, DefaultAnswersAndTermination) {
  const std::pair<int, int> answers[] = {{160, 5}, {161, 0}, {162, 6}, {163, 8}, {164, 10}, {166, 0},
                                         {167, 0}, {168, 0}, {169, 0}, {170, 0}, {171, 0},  {173, 8}};
  for (const auto& [request, answer] : answers) EXPECT_EQ(HandleRequest(request), answer) << request;
  testing::internal::CaptureStderr();
  EXPECT_EQ(HandleRequest(999), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid request specified (999), ignoring it\n");
  // After SIGTERM the questions that can stop the run cancel it.
  TerminateRequested = 1;
  const std::pair<int, int> cancels[] = {{160, 6}, {166, 1}, {167, 1}, {169, 1}, {170, 1}, {163, 8}};
  for (const auto& [request, answer] : cancels) EXPECT_EQ(HandleRequest(request), answer) << request;
  TerminateRequested = 0;
}

TEST(MessageQueueTest, KeepsMessagesInOrder) {
  MessageQueue queue;
  Message out(7, 7, "untouched");
  EXPECT_FALSE(queue.Pop(out));
  EXPECT_EQ(out.GetText(), "untouched");
  queue.Push(Message(0, 40));
  queue.Push(Message(1, 62, "b"));
  ASSERT_TRUE(queue.Pop(out));
  EXPECT_EQ(out.GetCode(), 40);
  ASSERT_TRUE(queue.Pop(out));
  EXPECT_EQ(out.GetText(), "b");
  EXPECT_FALSE(queue.Pop(out));
}

TEST(ExitCodeTest, EveryResultMaps) {
  for (int result = -3; result < 40; ++result) {
    int expected = 0;
    if (result == 0) expected = 1;
    if ((result >= 3 && result <= 9) || result == 11 || result == 12 || result == 15 ||
        (result >= 17 && result <= 19) || (result >= 25 && result <= 31)) {
      expected = 10;
    }
    if (result >= 21 && result <= 24) expected = 12;
    EXPECT_EQ(MapUpdaterResult(result), expected) << result;
  }
}

}  // namespace
