// A CallbackInterface for tests: answers request 166 from a script (then
// "go on", or a fixed answer once a byte count has been seen) and keeps
// every message it is shown.
#pragma once

#include <deque>
#include <vector>

#include "updater/transfer/callback_interface.h"

class ScriptedCallbacks : public CallbackInterface {
 public:
  void OnMessage(Message* message) override { messages.push_back(*message); }
  int OnRequest(int request) override {
    requests.push_back(request);
    if (!answers.empty()) {
      const int answer = answers.front();
      answers.pop_front();
      return answer;
    }
    if (progress_bytes >= answer_after_bytes) return late_answer;
    return 0;
  }
  void OnProgress(Message* message) override {
    if (message->GetType() == kMessageProgress) progress_bytes += message->GetCode();
    CallbackInterface::OnProgress(message);
  }

  std::deque<int> answers;
  // From this many progress bytes on, every question gets late_answer.
  long answer_after_bytes = 1L << 62;
  int late_answer = 0;
  long progress_bytes = 0;
  std::vector<int> requests;
  std::vector<Message> messages;
};
