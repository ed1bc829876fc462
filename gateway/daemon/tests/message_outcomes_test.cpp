// What the daemon makes of an analysis that waited long enough for its
// sender to be owed a word: the report, then the queue's step.
#include "gateway/daemon/message_outcomes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/testing/file_faults.h"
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

  // A stored envelope an analysis worker holds.
  CEnvelope Held() {
    auto envelope = queue_.CreateEnvelope();
    std::string path, name;
    const int fd = queue_.CreateDataFile(path, name);
    EXPECT_EQ(write(fd, kBody, sizeof kBody - 1), static_cast<ssize_t>(sizeof kBody - 1));
    close(fd);
    envelope->SetDataFile(name);
    envelope->SetSender("sender@x.test");
    envelope->AddRecipient("b@y.test", {}, "");
    EXPECT_TRUE(MoveByStep(queue_, *envelope, esChecking));
    return *envelope;
  }

  // The texts of the reports queued (esReadyToSplit, from the null sender).
  std::vector<std::string> Reports() {
    std::vector<std::string> texts;
    for (const auto& name : FolderNames(scratch_.path() + "/env")) {
      if (name[0] != esReadyToSplit) continue;
      CEnvelope report;
      EXPECT_TRUE(report.ReadFile(scratch_.path() + "/env/" + name));
      EXPECT_EQ(report.GetSender(), "");
      texts.push_back(ReadWhole(scratch_.path() + "/msgd/" + report.GetDataFile()));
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

  TempFolder scratch_;
  CQueue queue_;
  CSendSettings settings_;
};

// (outcome, whether the report can be stored) -> (the envelope's state,
// the report queued, the notice marked). Nothing leaves the queue before its
// report is stored, and no report returns the unchecked message.
TEST_F(MessageOutcomesTest, TheSenderIsToldBeforeTheEnvelopeMovesOn) {
  struct Case {
    AnalysisOutcome outcome;
    bool disk_full;
    char state;
    const char* action;  // the report's Action field, or null: none
    bool notice_sent;
  };
  const Case cases[] = {
      {AnalysisOutcome::kLifetimeOver, false, esFinished, "Action: failed", false},
      {AnalysisOutcome::kLifetimeOver, true, esToCheck, nullptr, false},
      {AnalysisOutcome::kDelayNoticeDue, false, esToCheck, "Action: delayed", true},
      {AnalysisOutcome::kDelayNoticeDue, true, esToCheck, nullptr, false},
      {AnalysisOutcome::kPutOff, false, esChecking, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome) * 10 + c.disk_full);
    CEnvelope envelope = Held();
    {
      std::optional<FileFaults> faults;
      if (c.disk_full) faults.emplace(kFaultOpenWrite, scratch_.path() + "/msgd/*", ENOSPC);
      SettleAnalysisOutcome(queue_, &settings_, envelope, c.outcome);
    }
    queue_.Tidy();
    EXPECT_EQ(StateOf(envelope), c.state);
    EXPECT_EQ(envelope.IsDelayNoticeSent(), c.notice_sent);
    const std::vector<std::string> reports = Reports();
    ASSERT_EQ(reports.size(), c.action ? 1u : 0u);
    if (c.action) {
      EXPECT_NE(reports[0].find(c.action), std::string::npos) << reports[0];
      EXPECT_EQ(reports[0].find("X-UNCHECKED-BODY"), std::string::npos) << reports[0];
    }
    for (const auto& name : FolderNames(scratch_.path() + "/env")) {
      CEnvelope left;
      if (!left.ReadFile(scratch_.path() + "/env/" + name)) continue;
      ASSERT_TRUE(MoveByStep(queue_, left, esFinished));
    }
  }
}

}  // namespace
