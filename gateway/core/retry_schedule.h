#pragma once
// The one schedule of every retry the daemon makes: a table of waits by
// kind (a delivery, an analysis put off or failed, a split, an owed report),
// the configured back-off and queue lifetime with their defaults, and the
// age at which a waiting message's sender hears of the delay or its end.
//
// The lifetime and the delay notice count from a message's first wait of any
// kind: a message put off at its analysis ages as one put off at delivery.
// Times are those of NowSteadyTime, in seconds; values read from files may
// be extreme, so the arithmetic saturates.
#include <cstdint>
#include <ctime>

enum class RetryKind {
  kDelivery,        // the next hop answered for now, or could not be reached
  kAnalysisPutOff,  // a shortage kept the analysis from its end; no failure counts
  kAnalysisFailed,  // the analysis failed; after a few the message is quarantined
  kSplit,           // the split could not store its parts (kept in memory only)
  kOwedReport,      // a report the envelope owes its sender could not be made
};

// What the age of a waiting message asks for after its new wait.
enum class RetryVerdict {
  kLater,        // wait and try again
  kDelayNotice,  // tell the sender of the delay (once), then wait
  kExpired,      // past the queue lifetime: the recipients fail for good
};

struct RetryTimes {
  time_t first = 0;  // the first wait's start: where the message's age counts from
  time_t last = 0;   // the start of the wait now running (0: none ran yet)
  time_t next = 0;   // when the wait now running ends
};

class RetrySchedule {
 public:
  // The configuration's defaults ([vestra.timeouts]).
  static constexpr uint16_t kDefaultMinimalBackoff = 1800;   // MinimalBackoffTime, seconds
  static constexpr uint16_t kDefaultMaximalBackoff = 21600;  // MaximalBackoffTime, seconds
  static constexpr uint8_t kDefaultQueueLifetimeDays = 5;    // MaximalQueueLifetime
  // A message waiting longer than this (and not done) gets its delay notice.
  static constexpr time_t kDelayNoticeAge = 4 * 3600;

  // The waits that are not configured, as the table holds them.
  static constexpr time_t kAnalysisPutOffSeconds = 30;
  static constexpr time_t kAnalysisFailureStepSeconds = 60;
  static constexpr int kAnalysisFailuresBeforeQuarantine = 3;
  static constexpr time_t kSplitFirstSeconds = 15;
  static constexpr time_t kOwedReportSeconds = 30;

  RetrySchedule() = default;
  // A minimal back-off above the maximal one counts as the maximal one.
  RetrySchedule(uint16_t minimal_backoff, uint16_t maximal_backoff, uint8_t lifetime_days)
      : minimal_(minimal_backoff), maximal_(maximal_backoff), lifetime_days_(lifetime_days) {}

  uint8_t LifetimeDays() const { return lifetime_days_; }

  // The wait of `kind` after `previous` (the wait that ran before it, 0 when
  // none did) and the `failures` counted so far (kAnalysisFailed: this one
  // included).
  time_t Wait(RetryKind kind, time_t previous, int failures = 0) const;
  // A new wait of `kind` starting `now`: the times after it, and what the
  // message's age then asks for (`notice_sent`: its delay notice went).
  RetryVerdict Next(RetryKind kind, RetryTimes& times, time_t now, bool notice_sent, int failures = 0) const;
  // What a message whose times are these asks for now, without a new wait.
  RetryVerdict Age(const RetryTimes& times, bool notice_sent) const;
  // The longest wait of a kind: one stored further off says the clock was
  // set back.
  time_t LongestWait(RetryKind kind) const;

 private:
  time_t Bound(time_t which) const;

  uint16_t minimal_ = kDefaultMinimalBackoff;
  uint16_t maximal_ = kDefaultMaximalBackoff;
  uint8_t lifetime_days_ = kDefaultQueueLifetimeDays;
};

time_t SaturatingAdd(time_t a, time_t b);
time_t SaturatingSub(time_t a, time_t b);
