#pragma once
// The mail queue an SMTP conversation stores into or sends from: held by the
// server session and the client alike, never owned by them.
class CQueue;

class CQueueHelper {
 public:
  virtual ~CQueueHelper() = default;
  void SetQueue(CQueue* queue) { queue_ = queue; }
  CQueue* GetQueue() const { return queue_; }

 private:
  CQueue* queue_ = nullptr;  // not owned
};
