// MessageQueue: where the update engine keeps the messages it sent while no
// callbacks object existed. Nothing in the updater takes them out again; the
// mutex lets a queue be filled and drained from different threads.
#pragma once

#include <mutex>
#include <vector>

#include "updater/transfer/message.h"

class MessageQueue {
 public:
  MessageQueue() = default;
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;
  virtual ~MessageQueue() = default;

  // Appends a copy.
  void Push(const Message& message);
  // Takes the oldest message; false, with out untouched, when there is none.
  bool Pop(Message& out);

 private:
  std::mutex mutex_;
  std::vector<Message> messages_;
};
