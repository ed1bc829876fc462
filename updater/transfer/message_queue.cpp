// The engine's queue of undelivered messages.
#include "updater/transfer/message_queue.h"

// Keeps messages in arrival order under one lock: Push copies to the back, Pop copies out the
// front and erases it.
void MessageQueue::Push(const Message& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(message);
}

bool MessageQueue::Pop(Message& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (messages_.empty()) return false;
  out = messages_.front();
  messages_.erase(messages_.begin());
  return true;
}
