// The analyzer's outcome for each way an analysis ends, and that it leaves
// the envelope's file as it found it: the queue's steps are the daemon's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "common/testing/file_faults.h"
#include "gateway/analysis/tests/analysis_fixture.h"
#include "gateway/core/clock.h"

namespace {

class AnalysisOutcomeTest : public AnalysisFixture {
 public:
  // Public because the case lambdas call it through a reference to this class from inside the
  // test's derived class, where protected members are out of reach.
  std::string DataPath(const CEnvelope& envelope) {
    std::string path;
    EXPECT_TRUE(queue_.GetDataFilePath(envelope, path));
    return path;
  }

 protected:
  CBasicAVManager& Manager() override { return manager_; }

  std::string EnvFile(const CEnvelope& envelope) const {
    // The state is the first character of the file name, so reading this path also shows that the
    // envelope is still in esChecking.
    return scratch_.path() + "/queue/env/" + static_cast<char>(esChecking) + envelope.GetId();
  }

  ScriptedManager manager_;
};

// Each case gets its own analyzer and a freshly received infected message for two recipients. Its
// ready step sets up the trouble, ProcessEnvelope() runs once, and the result is compared with the
// row. The envelope's file must then be unchanged, byte for byte.
TEST_F(AnalysisOutcomeTest, TheAnalyzerSaysWhatBecomesOfTheEnvelopeAndChangesNoState) {
  using Faults = std::unique_ptr<FileFaults>;
  // An empty pointer means no faults; otherwise they last as long as the object lives.
  struct Case {
    const char* name;
    bool notify;
    // Readies the case on the held envelope; the faults it returns last
    // while the analysis runs.
    std::function<Faults(AnalysisOutcomeTest&, CEnvelope&)> ready;
    AnalysisOutcome outcome;
    const char* reason;  // a part of the result's reason
    int failures;
    bool served;  // the recipients are served, by a copy kept pending
    bool mark;
  };
  const auto none = [](AnalysisOutcomeTest&, CEnvelope&) { return Faults(); };
  // A part file the analysis may not make: neither a shortage nor a
  // damaged message.
  const auto refused = [](AnalysisOutcomeTest&, CEnvelope&) {
    return std::make_unique<FileFaults>(kFaultOpenWrite, "*_S_*", EACCES);
  };
  const Case cases[] = {
      {"checked", false, none, AnalysisOutcome::kDone, "", 0, true, false},
      {"checked, notices held for the mark", true, none, AnalysisOutcome::kDone, "", 0, true, true},
      {"a shortage", false,
       [](AnalysisOutcomeTest&, CEnvelope&) { return std::make_unique<FileFaults>(kFaultOpenWrite, "*_S_*", EMFILE); },
       AnalysisOutcome::kPutOff, "Too many open files", 0, false, false},
      {"a failure", false, refused, AnalysisOutcome::kRetryLater, "", 1, false, false},
      {"the second failure", false,
       [refused](AnalysisOutcomeTest& test, CEnvelope& envelope) {
         // One failure is noted beforehand, so the one made here is the second and the result
         // reports 2.
         envelope.NoteAnalysisWait(1);
         return refused(test, envelope);
       },
       AnalysisOutcome::kRetryLater, "", 2, false, false},
      {"the last failure", false,
       [refused](AnalysisOutcomeTest& test, CEnvelope& envelope) {
         // One short of the limit, so this failure reaches it: the message is quarantined, the
         // recipients count as served and the reported failures are 0 again.
         envelope.NoteAnalysisWait(CMailAnalizer::kMaximalAnalysisFailures - 1);
         return refused(test, envelope);
       },
       AnalysisOutcome::kQuarantined, "", 0, true, false},
      {"a damaged data file", false,
       [](AnalysisOutcomeTest& test, CEnvelope& envelope) {
         EXPECT_EQ(unlink(test.DataPath(envelope).c_str()), 0);
         return Faults();
       },
       AnalysisOutcome::kSetAside, "is missing", 0, false, false},
      {"a wait not over", false,
       [](AnalysisOutcomeTest&, CEnvelope& envelope) {
         // The next try lies 60 seconds ahead, so the analyzer must leave the envelope alone.
         envelope.SetRetryInfo(NowSteadyTime(), NowSteadyTime(), NowSteadyTime() + 60, std::string());
         envelope.NoteAnalysisWait(1);
         return Faults();
       },
       AnalysisOutcome::kNotDue, "", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPolicyGroup group = Group("policy", "");
    if (c.notify) {
      group.NotifyAdmin = {CS_DETECTED};
      group.NotifyAdminTemplate = "Subject: virus%CRLF%%CRLF%removed%CRLF%";
    }
    Start({group});
    CEnvelope envelope = Receive(Base64Attachment(kEicar), {"b@y.test", "c@y.test"});
    // Taken before the ready step, which may change the envelope in memory; the file must match
    // this copy afterwards.
    const std::string stored = ReadWhole(EnvFile(envelope));
    AnalysisResult result;
    {
      // The inner block ends the faults right after the analysis, so the checks and queue steps
      // below work on files undisturbed.
      const Faults faults = c.ready(*this, envelope);
      result = analyzer_->ProcessEnvelope(envelope);
    }
    EXPECT_EQ(result.outcome, c.outcome);
    // An empty expected reason is found in any string, so those rows do not check the text.
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
    EXPECT_EQ(result.failures, c.failures);
    EXPECT_EQ(result.mark_notifications, c.mark);
    const std::vector<std::string> both{"b@y.test", "c@y.test"};
    EXPECT_EQ(result.served, c.served ? both : std::vector<std::string>());
    // A pending copy with content must be there exactly when the recipients are served.
    EXPECT_EQ(result.pending != nullptr && !result.pending->Empty(), c.served);
    // The envelope is held as it was stored, whole; nothing entered a state.
    EXPECT_EQ(envelope.GetRecipientAddresses(), both);
    EXPECT_EQ(ReadWhole(EnvFile(envelope)), stored);
    // Besides the envelope itself, only names with the held prefix may be in the folder; a file
    // under another state's letter would mean the analyzer had moved something on.
    for (const std::string& name : FolderNames(scratch_.path() + "/queue/env")) {
      EXPECT_TRUE(name == static_cast<char>(esChecking) + envelope.GetId() || name[0] == kHeldPrefix) << name;
    }
    result.pending.reset();
    // ASSERT, because an envelope left behind would disturb the cases that follow.
    ASSERT_TRUE(MoveByStep(queue_, envelope, esFinished));
    // Backup and quarantine are emptied so that no case starts with files of the one before.
    for (const char* folder : {"/backup", "/quarantine"}) {
      for (const std::string& name : FolderNames(scratch_.path() + folder))
        unlink((scratch_.path() + folder + "/" + name).c_str());
    }
    TakeLogLines();
    records_.clear();
  }
}

}  // namespace
