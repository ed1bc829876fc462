// What the daemon makes of an analysis worker's outcome: the queue's step,
// the next attempt from the schedule, and the report a long wait owes.
#include "gateway/daemon/message_outcomes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "common/testing/file_faults.h"
#include "gateway/core/clock.h"
#include "gateway/core/failure_run_log.h"
#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/split/split_backoff.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/tests/queue_test_support.h"

namespace {

constexpr char kBody[] = "Subject: unchecked\r\n\r\nX-UNCHECKED-BODY\r\n";

class MessageOutcomesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(queue_.Open(scratch_.path()));
    settings_.host_name = "gw.test";
    settings_.postmaster = "postmaster@gw.test";
    settings_.queue = &queue_;
    settings_.dsn_entire_message = true;
    settings_.dsn_template = ReadWhole(DSN_TEMPLATE_FILE);
  }

  // A stored envelope a worker holds (an analysis worker's by default).
  CEnvelope Held(char state = esChecking) {
    auto envelope = queue_.CreateEnvelope();
    std::string path, name;
    const int fd = queue_.CreateDataFile(path, name);
    EXPECT_EQ(write(fd, kBody, sizeof kBody - 1), static_cast<ssize_t>(sizeof kBody - 1));
    close(fd);
    envelope->SetDataFile(name);
    envelope->SetSender("sender@x.test");
    envelope->AddRecipient("b@y.test", {}, "");
    EXPECT_TRUE(MoveByStep(queue_, *envelope, state));
    return *envelope;
  }

  // The texts of the reports queued (esReadyToSplit, from the null sender).
  std::vector<std::string> Reports() {
    std::vector<std::string> texts;
    for (const auto& name : FolderNames(scratch_.path() + "/env")) {
      if (name[0] != esReadyToSplit) continue;
      CEnvelope report;
      EXPECT_TRUE(report.ReadFile(scratch_.path() + "/env/" + name));
      if (report.GetSender().empty()) texts.push_back(ReadWhole(scratch_.path() + "/msgd/" + report.GetDataFile()));
    }
    return texts;
  }

  // The state the envelope's file is in now, esFinished when it is gone.
  char StateOf(const CEnvelope& envelope) {
    for (const auto& name : FolderNames(scratch_.path() + "/env")) {
      if (name.substr(1) == envelope.GetId()) return name[0];
    }
    return esFinished;
  }

  // The envelope as its file holds it now.
  CEnvelope Stored(const CEnvelope& envelope) {
    CEnvelope stored;
    EXPECT_TRUE(stored.ReadFile(scratch_.path() + "/env/" + StateOf(envelope) + envelope.GetId()));
    return stored;
  }

  void Empty() {
    for (const auto& name : FolderNames(scratch_.path() + "/env")) {
      CEnvelope left;
      if (!left.ReadFile(scratch_.path() + "/env/" + name)) continue;
      ASSERT_TRUE(MoveByStep(queue_, left, esFinished));
    }
  }

  TempFolder scratch_;
  CQueue queue_;
  CSendSettings settings_;
};

// (the analysis's outcome, the message's age, whether the disk is full) ->
// (the envelope's state, its next attempt, the report queued). Every wait
// comes from the schedule; nothing leaves the queue before its report is
// stored, no report returns the unchecked message, and a full disk only
// puts the message off.
TEST_F(MessageOutcomesTest, EachOutcomeGetsItsStepItsWaitAndItsReport) {
  constexpr time_t kNoticeAge = RetrySchedule::kDelayNoticeAge;
  constexpr time_t kPastLifetime = 6 * 86400;
  struct Case {
    const char* name;
    AnalysisOutcome outcome;
    int failures;
    time_t age;  // since the message's first wait; 0: it never waited
    bool notice_sent;
    bool disk_full;
    bool served;  // kDone, kQuarantined: its recipient is served
    bool mark;    // kDone: its notifications wait for the mark
    AnalysisOutcome settled;
    char state;
    time_t wait;         // the next attempt, seconds from now (0: none)
    const char* action;  // the report's Action field, or null: none
  };
  const AnalysisOutcome kDone = AnalysisOutcome::kDone, kPutOff = AnalysisOutcome::kPutOff,
                        kRetry = AnalysisOutcome::kRetryLater, kNotice = AnalysisOutcome::kDelayNoticeDue,
                        kOver = AnalysisOutcome::kLifetimeOver, kAside = AnalysisOutcome::kSetAside,
                        kQuarantined = AnalysisOutcome::kQuarantined, kNotDue = AnalysisOutcome::kNotDue;
  const time_t kPutOffWait = RetrySchedule::kAnalysisPutOffSeconds;
  const time_t kFailedWait = 2 * RetrySchedule::kAnalysisFailureStepSeconds;
  const Case cases[] = {
      {"checked", kDone, 0, 0, false, false, false, true, kDone, esReadyToSplit, 0, nullptr},
      {"checked, all served", kDone, 0, 0, false, false, true, false, kDone, esFinished, 0, nullptr},
      {"checked, no room for the mark", kDone, 0, 0, false, true, false, true, kPutOff, esToCheck, kPutOffWait,
       nullptr},
      {"put off", kPutOff, 0, 0, false, false, false, false, kPutOff, esToCheck, kPutOffWait, nullptr},
      {"put off, no room", kPutOff, 0, 0, false, true, false, false, kPutOff, esToCheck, kPutOffWait, nullptr},
      {"failed twice", kRetry, 2, 0, false, false, false, false, kRetry, esToCheck, kFailedWait, nullptr},
      {"put off past the notice age", kPutOff, 0, kNoticeAge, false, false, false, false, kNotice, esToCheck,
       kPutOffWait, "Action: delayed"},
      {"put off past the notice age, no room", kPutOff, 0, kNoticeAge, false, true, false, false, kNotice, esToCheck,
       kPutOffWait, nullptr},
      {"put off, the notice went", kPutOff, 0, kNoticeAge, true, false, false, false, kPutOff, esToCheck, kPutOffWait,
       nullptr},
      {"failed past the notice age", kRetry, 1, kNoticeAge, false, false, false, false, kNotice, esToCheck,
       RetrySchedule::kAnalysisFailureStepSeconds, "Action: delayed"},
      {"put off past the lifetime", kPutOff, 0, kPastLifetime, true, false, false, false, kOver, esFinished, 0,
       "Action: failed"},
      {"put off past the lifetime, no room", kPutOff, 0, kPastLifetime, true, true, false, false, kOver, esToCheck,
       kPutOffWait, nullptr},
      {"damaged", kAside, 0, 0, false, false, false, false, kAside, esFinished, 0, nullptr},
      {"damaged, no room to set it aside", kAside, 0, 0, false, true, false, false, kPutOff, esToCheck, kPutOffWait,
       nullptr},
      {"quarantined", kQuarantined, 3, 0, false, false, true, false, kQuarantined, esFinished, 0, nullptr},
      {"not due", kNotDue, 0, 0, false, false, false, false, kNotDue, esToCheck, 0, nullptr},
  };
  CMailAnalizer analyzer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CEnvelope envelope = Held();
    const time_t now = NowSteadyTime();
    if (c.age != 0) envelope.SetRetryInfo(now - c.age, now - c.age, now, std::string());
    envelope.SetDelayNoticeSent(c.notice_sent);
    AnalysisResult result;
    result.outcome = c.outcome;
    result.failures = c.failures;
    result.reason = c.outcome == kAside ? "is missing" : "a shortage";
    result.mark_notifications = c.mark;
    if (c.served) result.served = {"b@y.test"};
    if (c.outcome == kDone || c.outcome == kQuarantined) result.pending = std::make_unique<PendingEnvelopes>(&queue_);
    AnalysisOutcome settled;
    {
      std::optional<FileFaults> faults;
      if (c.disk_full) faults.emplace(kFaultOpenWrite | kFaultRename, scratch_.path() + "/*", ENOSPC);
      settled =
          SettleAnalysis(OutcomeSettings{&queue_, RetrySchedule(), &settings_}, analyzer, envelope, std::move(result));
    }
    queue_.Tidy();
    EXPECT_EQ(settled, c.settled);
    ASSERT_EQ(StateOf(envelope), c.state);
    if (c.state != esFinished) {
      time_t first, last, next;
      std::string diagnostic;
      Stored(envelope).GetRetryInfo(first, last, next, diagnostic);
      if (c.wait == 0) {
        EXPECT_EQ(next, 0);
      } else {
        EXPECT_LE(next - NowSteadyTime(), c.wait);
        EXPECT_GE(next - now, c.wait);
      }
      EXPECT_EQ(Stored(envelope).IsDelayNoticeSent(), c.notice_sent || (c.settled == kNotice && c.action));
    }
    const std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), c.action ? 1u : 0u);
    if (c.action) {
      EXPECT_NE(reports[0].find(c.action), std::string::npos) << reports[0];
      EXPECT_EQ(reports[0].find("X-UNCHECKED-BODY"), std::string::npos) << reports[0];
    }
    Empty();
  }
}

// A kill at each step of a delay notice and of an expiry report (the
// report stored, the message's mark or end stored, the report entering the
// queue), then a restart and the message's next attempt: the sender gets
// the report once, whatever the step.
TEST_F(MessageOutcomesTest, AKillNeverMakesAWaitsReportTwice) {
  constexpr time_t kPastLifetime = 6 * 86400;
  const struct {
    const char* name;
    time_t age;
    const char* action;
  } cases[] = {
      {"delay notice", RetrySchedule::kDelayNoticeAge, "Action: delayed"},
      {"expiry", kPastLifetime, "Action: failed"},
  };
  CMailAnalizer analyzer;
  for (const auto& c : cases) {
    int stop_at = 1;
    for (;; ++stop_at) {
      SCOPED_TRACE(std::string(c.name) + ", killed at step " + std::to_string(stop_at));
      Empty();
      for (const std::string& name : FolderNames(scratch_.path() + "/env"))
        unlink((scratch_.path() + "/env/" + name).c_str());
      CEnvelope envelope = Held();
      const time_t now = NowSteadyTime();
      envelope.SetRetryInfo(now - c.age, now - c.age, now, std::string());
      ASSERT_TRUE(queue_.RewriteEnvelope(envelope));
      const auto settle = [&](CQueue& queue, CEnvelope& held) {
        CSendSettings settings = settings_;
        settings.queue = &queue;
        AnalysisResult result;
        result.outcome = AnalysisOutcome::kPutOff;
        result.reason = "a shortage";
        SettleAnalysis(OutcomeSettings{&queue, RetrySchedule(), &settings}, analyzer, held, std::move(result));
      };
      const bool killed = KilledAtStep(stop_at, [&] { settle(queue_, envelope); });
      CQueue restarted;
      ASSERT_TRUE(restarted.Open(scratch_.path()));
      restarted.Recover();
      if (StateOf(envelope) != esFinished) {
        CEnvelope next = Stored(envelope);
        ASSERT_TRUE(MoveByStep(restarted, next, esChecking));
        settle(restarted, next);
        restarted.Tidy();
      }
      const std::vector<std::string> reports = Reports();
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_NE(reports[0].find(c.action), std::string::npos) << reports[0];
      if (!killed) break;
    }
    EXPECT_GT(stop_at, 3);
  }
}

// (the split's outcome, whether the disk is full) -> (the source's state,
// whether its next split waits, what the worker is told). A failed split
// waits the schedule's split row; a full disk only puts the source off.
TEST_F(MessageOutcomesTest, EachSplitOutcomeGetsItsStepAndItsWait) {
  struct Case {
    const char* name;
    SplitOutcome outcome;
    bool rest_waits;
    bool disk_full;
    char state;
    bool waits;
    bool split;
  };
  const Case cases[] = {
      {"one domain", SplitOutcome::kSendOn, false, false, esToSend, false, true},
      {"one domain, no room", SplitOutcome::kSendOn, false, true, esToSend, false, false},
      {"split", SplitOutcome::kSplit, false, false, esSpliting, false, true},
      {"split, the rest waits", SplitOutcome::kSplit, true, false, esSpliting, true, true},
      {"invalid", SplitOutcome::kInvalid, false, false, esFinished, false, false},
      {"damaged", SplitOutcome::kDamaged, false, false, esFinished, false, false},
      {"damaged, no room to set it aside", SplitOutcome::kDamaged, false, true, esReadyToSplit, true, false},
      {"put off", SplitOutcome::kPutOff, false, false, esReadyToSplit, true, false},
      {"put off, no room", SplitOutcome::kPutOff, false, true, esReadyToSplit, true, false},
      {"stopped", SplitOutcome::kStopped, false, false, esReadyToSplit, false, false},
  };
  FakeClock clock;
  SetCurrentClock(&clock);
  SplitBackoff backoff;
  FailureRunLog failures(kLogError, kLogChannelSession);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CEnvelope source = Held(esSpliting);
    SplitResult result;
    result.outcome = c.outcome;
    result.reason = c.outcome == SplitOutcome::kDamaged ? "is missing" : "SPLIT: Error copying data file";
    result.rest_waits = c.rest_waits;
    bool split;
    {
      std::optional<FileFaults> faults;
      if (c.disk_full) faults.emplace(kFaultOpenWrite | kFaultRename, scratch_.path() + "/*", ENOSPC);
      split = SettleSplit(queue_, backoff, failures, source, result);
    }
    queue_.Tidy();
    EXPECT_EQ(split, c.split);
    EXPECT_EQ(StateOf(source), c.state);
    EXPECT_EQ(backoff.Waiting(source.GetId()), c.waits);
    clock.Advance(RetrySchedule::kSplitFirstSeconds);
    EXPECT_FALSE(backoff.Waiting(source.GetId()));
    Empty();
  }
  SetCurrentClock(nullptr);
}

}  // namespace
