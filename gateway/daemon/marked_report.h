#pragma once
// A report made with a step of its message (a delay notice with the
// message's mark, an expiry report with its end), stored so that recovery
// takes the two as one step: never made twice, never lost.
//
// The report is stored held for the message (CQueue::StoreHeld with a
// HeldMark), then the caller stores the message's step, and only then the
// report enters the queue (Commit). A crash before the step counts leaves a
// message without its mark: recovery drops the held report, and the
// message makes it again at its next wait. A crash after it leaves the
// mark: recovery commits the report. A report not committed is dropped
// with the object.
#include <functional>
#include <string>

#include "gateway/compose/pending_envelopes.h"
#include "gateway/queue/queue.h"

class DeliveryReports;

class MarkedReport {
 public:
  MarkedReport(CQueue& queue, HeldMark mark) : held_(&queue), mark_(mark) {}
  ~MarkedReport() { held_.Discard(); }
  MarkedReport(const MarkedReport&) = delete;
  MarkedReport& operator=(const MarkedReport&) = delete;

  // Makes the report through `make`, which asks `reports` for it (null:
  // nobody is told, true), held for the message `owner_id`. True when it is
  // stored held, or made at once: when it cannot be stored held, `make` runs
  // again without holding (the report is not put off for that), and Held()
  // says which.
  bool Make(DeliveryReports* reports, const std::string& owner_id, const std::function<bool()>& make);
  // A report is stored held and waits for Commit.
  bool Held() const { return !held_.Empty(); }
  // The message's step counted: the report enters the queue.
  void Commit();

 private:
  PendingEnvelopes held_;
  HeldMark mark_;
};
