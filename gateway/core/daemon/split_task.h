#pragma once
// CSplitTask: one split worker. It makes each envelope deliverable to one
// destination domain: an envelope whose recipients share one domain goes on
// to "5" as it is; otherwise one new envelope with its own data-file copy is
// made per domain, and the split commits all of them at once through the
// split journal (split_journal.h) before the source is finished.
#include <memory>
#include <string>

#include "gateway/core/daemon/event_worker.h"
#include "gateway/mail/envelope.h"

class CQueue;

class CSplitTask : public EventWorker {
 public:
  explicit CSplitTask(CQueue* queue) : queue_(queue) {}
  ~CSplitTask() override;

  int Run() override;
  void AssignEnvelope(std::unique_ptr<CEnvelope> envelope);
  // Splits the held envelope: true when it was split or passed on, false
  // when it was dropped or put back in "3". The task holds none afterwards.
  bool NewEnvelope();

 private:
  CQueue* queue_;
  std::unique_ptr<CEnvelope> envelope_;
};

// The domain of an address: the text after its first "@", or empty.
std::string RecipientDomain(const std::string& address);
