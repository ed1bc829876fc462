#pragma once
// What a delivery attempt made of each recipient of an envelope, and the
// owner the delivery worker hands it to. The worker changes no queue state
// and asks for no report: the owner (in the daemon) claims envelopes for it,
// applies each outcome through the queue's steps, takes every wait from the
// retry schedule and makes every report.
#include <optional>
#include <string>
#include <vector>

#include "gateway/core/retry_schedule.h"
#include "gateway/queue/envelope.h"

enum class RecipientFate {
  kDone,    // the next hop took it
  kPutOff,  // try again later: no answer, or an answer for now
  kFailed,  // for good: the next hop refused it, or it cannot be delivered
};

struct RecipientOutcome {
  // As the attempt left it: its own reply to RCPT TO, when it had one, counts
  // first in its report.
  CRecipient recipient;
  RecipientFate fate = RecipientFate::kDone;
  // kPutOff: the schedule row its wait is taken from.
  RetryKind kind = RetryKind::kDelivery;
  // The reply its log line gives (for kPutOff, also the envelope's
  // diagnostic).
  std::string reason;
  // The reply its report gives (a failure, or the delay notice of kPutOff).
  std::string report;
};

struct DeliveryOutcome {
  std::vector<RecipientOutcome> recipients;
  // The next hop as the log lines name it ("server=<...>").
  std::string server;
  // The next hop a failure report names, and the one a delay notice names.
  std::optional<std::string> failure_host;
  std::optional<std::string> notice_host;
  // The next hop sends success reports itself.
  bool peer_reports_success = false;
  // Not empty: the envelope's data file is damaged (completes "its data file
  // <path> ..."); it is set aside, else its recipients are put off.
  std::string damage;
};

// The owner of what happens to the envelopes a delivery worker holds. Called
// from the workers' threads (Claim from the Send manager's): thread safe.
class DeliveryOutcomeSink {
 public:
  virtual ~DeliveryOutcomeSink() = default;
  // The envelope, waiting to be sent, becomes the worker's (esSending); false
  // leaves it waiting.
  virtual bool Claim(CEnvelope& envelope) = 0;
  // Applies the outcome of an attempt: the envelope's recipients are those
  // of the outcome.
  virtual void Settle(CEnvelope& envelope, const DeliveryOutcome& outcome) = 0;
  // The worker lets an envelope go untried (a stop, a stall, a fault): back
  // to wait, its next attempt time kept.
  virtual void GiveBack(CEnvelope& envelope) = 0;
};
