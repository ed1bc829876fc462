// A shortage is never a verdict: whatever file of the analysis cannot be
// made, written or read (a full disk, no descriptor left), the message is
// put off and checked again, and once the shortage ends it gets the verdict
// it would have got, with its notices, each once.
#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "common/testing/file_faults.h"
#include "gateway/core/strings.h"
#include "gateway/analysis/tests/analysis_fixture.h"
#include "tests/analysis/analysed.h"

namespace {

class AnalysisShortageTest : public AnalysisFixture {
 protected:
  CBasicAVManager& Manager() override { return manager_; }

  CPolicyGroup NotifyingGroup() {
    CPolicyGroup group = Group("policy", "");
    group.NotifyAdmin = {CS_DETECTED};
    group.NotifyAdminTemplate = "Subject: virus%CRLF%%CRLF%removed%CRLF%";
    return group;
  }

  // The envelope waiting in esToCheck, taken again as its manager would
  // once its wait is over.
  CEnvelope TakeAgain() {
    auto waiting = Queued(esToCheck);
    EXPECT_EQ(waiting.size(), 1u);
    if (waiting.empty()) return CEnvelope();
    CEnvelope again = waiting[0].envelope;
    time_t first, last, next;
    std::string diagnostic;
    again.GetRetryInfo(first, last, next, diagnostic);
    EXPECT_FALSE(CMailAnalizer::IsAnalysisDue(again));
    again.SetRetryInfo(first, last, 0, diagnostic);
    EXPECT_TRUE(queue_.Claim(again, esChecking));
    return again;
  }

  std::string Queue() const { return scratch_.path() + "/queue"; }

  ScriptedManager manager_;
};

// Each call on each file an analysis makes, writes or reads back fails in
// turn, as a full disk or a missing descriptor makes it fail. A part whose
// file could not be opened is never checked from the bytes of the part
// before it (a reused part file still held them: EICAR came out CLEAN), a
// part cut short is never checked as the whole part, and no shortage makes
// a verdict (ERROR, blocked, quarantined) or loses a notice: the analysis is
// put off, counting no failure, and the log says which file and why; a
// failed state change is made again by the queue. Once the call no longer
// fails the message goes on cleaned of EICAR, with one notice. An I/O error
// is put off as a shortage is; any other failure (a refused open) counts as
// a failed analysis.
TEST_F(AnalysisShortageTest, EveryFailedFileCallDelaysTheVerdictAndChangesNothingElse) {
  struct Rule {
    const char* what;
    unsigned calls;
    const char* files;  // relative to the scratch folder
    int error;
    const char* named;  // in the log line of a put-off analysis
  };
  const Rule rules[] = {
      {"part file opened", kFaultOpenWrite, "/tmp/*_S_*", EMFILE, "_S_"},
      {"part file written", kFaultWrite, "/tmp/*_S_*", ENOSPC, "_S_"},
      {"part file read back", kFaultOpen, "/tmp/*_S_*", ENFILE, "_S_"},
      {"decoded part or copy for the engine opened", kFaultOpenWrite, "/tmp/*_D_*", EMFILE, "_D_"},
      {"decoded part or copy for the engine written", kFaultWrite, "/tmp/*_D_*", EDQUOT, "_D_"},
      {"processed copy written", kFaultWrite, "/tmp/*_P_*", ENOSPC, "_P_"},
      {"queue data file made", kFaultOpenWrite, "/queue/msgd/*", ENOSPC, "/msgd/"},
      {"queue data file written", kFaultWrite, "/queue/msgd/*", ENOSPC, "/msgd/"},
      {"envelope file made", kFaultOpenWrite, "/queue/env/*", ENOSPC, ""},
      {"envelope file flushed", kFaultSync, "/queue/env/*", ENOSPC, ""},
      {"envelope file renamed", kFaultRename, "/queue/env/*", ENOSPC, ""},
      {"queue data file flushed, failing", kFaultSync, "/queue/msgd/*", EIO, ""},
      {"part file read back, failing", kFaultRead, "/tmp/*_S_*", EIO, "_S_"},
      {"part file opened, refused", kFaultOpenWrite, "/tmp/*_S_*", EACCES, "_S_"},
  };
  const std::string text = Base64Attachment(kEicar);
  for (const Rule& rule : rules) {
    bool put_off = false;
    for (long skip = 0;; ++skip) {
      ASSERT_LT(skip, 200) << rule.what;
      SCOPED_TRACE(std::string(rule.what) + ", failing at call " + std::to_string(skip + 1));
      Start({NotifyingGroup()});
      CEnvelope envelope = Receive(text, {"b@y.test"});
      const std::string id = envelope.GetId();
      TakeLogLines();
      AnalysisOutcome outcome;
      {
        FileFaults faults(rule.calls, scratch_.path() + rule.files, rule.error, skip, 1);
        outcome = Analysed(queue_, *analyzer_, envelope);
        if (faults.Failed() == 0) {
          // Past the last such call: the analysis went as it always does.
          ASSERT_EQ(outcome, AnalysisOutcome::kDone);
          ClearQueued();
          break;
        }
      }
      std::vector<std::string> lines = TakeLogLines();
      if (outcome != AnalysisOutcome::kDone) {
        const bool shortage = rule.error != EACCES;
        EXPECT_EQ(outcome, shortage ? AnalysisOutcome::kPutOff : AnalysisOutcome::kRetryLater);
        put_off = true;
        const std::string said = id + (shortage ? ": SCAN: Analysis put off: cannot " : ": SCAN: Analysis failed");
        const auto line =
            std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(said); });
        ASSERT_NE(line, lines.end()) << "no line says what ran short";
        EXPECT_NE(line->find(rule.named), std::string::npos) << *line;
        EXPECT_NE(line->find(": " + ErrnoText(rule.error)), std::string::npos) << *line;
        if (shortage) {
          EXPECT_TRUE(line->ends_with("; the message is checked again in 30 s.")) << *line;
        }
        queue_.Tidy();
        CEnvelope again = TakeAgain();
        EXPECT_EQ(again.GetRecipientAddresses(), std::vector<std::string>{"b@y.test"});
        EXPECT_EQ(Analysed(queue_, *analyzer_, again), AnalysisOutcome::kDone);
        const std::vector<std::string> more = TakeLogLines();
        lines.insert(lines.end(), more.begin(), more.end());
      }
      // A change the queue could not make at once it makes at its pass.
      queue_.Tidy();
      EXPECT_EQ(queue_.UnfinishedChanges(), 0u);
      EXPECT_TRUE(Queued(esToCheck).empty());
      EXPECT_TRUE(Queued(esChecking).empty());
      const Output copy = QueuedFor({"b@y.test"});
      EXPECT_EQ(copy.data.find("EICAR"), std::string::npos) << copy.data;
      EXPECT_NE(copy.data.find("hello"), std::string::npos) << copy.data;
      EXPECT_EQ(QueuedFor({"admin@gw.test"}).data, "Subject: virus\r\n\r\nremoved\r\n");
      EXPECT_EQ(Queued().size(), 2u);
      for (const std::string& line : lines) {
        EXPECT_EQ(line.find("status=\"CLEAN\""), std::string::npos) << line;
        EXPECT_EQ(line.find("status=\"ERROR\""), std::string::npos) << line;
        EXPECT_EQ(line.find("quarantine"), std::string::npos) << line;
      }
      EXPECT_TRUE(FolderNames(scratch_.path() + "/quarantine").empty());
      ClearQueued();
    }
    // The files the analysis cannot do without: some call of each stopped it.
    EXPECT_TRUE(put_off || rule.calls == kFaultRename) << rule.what;
  }
}

// A read or write of a file the analysis makes or reads that a signal
// interrupts (EINTR) or the system cuts short changes nothing: the message
// is judged, copied, kept in the backup or the quarantine and noticed as
// without it.
TEST_F(AnalysisShortageTest, InterruptedAndShortFileCallsChangeNothing) {
  const struct {
    const char* what;
    unsigned calls;
    const char* files;  // relative to the scratch folder
  } rules[] = {
      {"part file written", kFaultWrite, "/tmp/*_S_*"},     {"part file read", kFaultRead, "/tmp/*_S_*"},
      {"engine's copy written", kFaultWrite, "/tmp/*_D_*"}, {"processed copy written", kFaultWrite, "/tmp/*_P_*"},
      {"data file read", kFaultRead, "/queue/msgd/*"},      {"queue data files written", kFaultWrite, "/queue/msgd/*"},
      {"backup copy written", kFaultWrite, "/backup/*"},    {"quarantine copy written", kFaultWrite, "/quarantine/*"},
  };
  const struct {
    const char* what;
    std::string text;
    const char* kept_in;
  } messages[] = {
      {"infected", Base64Attachment(kEicar), "backup"},
      {"suspicious", Base64Attachment("SUSPECT"), "quarantine"},
  };
  CPolicyGroup group = NotifyingGroup();
  group.NotifyAdmin = {CS_DETECTED, CS_SUSPICION};
  group.SaveInQB = {CS_DETECTED, CS_SUSPICION};
  struct Result {
    std::string delivered, notice, kept;
    size_t queued = 0;
    bool operator==(const Result&) const = default;
  };
  // The message as received, checked while the rule holds (none: without
  // faults); failed counts the calls the rule met.
  const auto run = [&](const std::string& text, const char* kept_in, unsigned calls, const std::string& files,
                       int error, long* failed) {
    Start({group});
    CEnvelope envelope = Receive(text, {"b@y.test"});
    {
      FileFaults faults(calls, files, error, 0, error == EINTR ? 3 : -1);
      EXPECT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
      *failed = faults.Failed();
    }
    Result result{QueuedFor({"b@y.test"}).data, QueuedFor({"admin@gw.test"}).data,
                  ReadWhole(scratch_.path() + "/" + kept_in + "/" + envelope.GetId()), Queued().size()};
    ClearQueued();
    return result;
  };
  for (const auto& message : messages) {
    long failed = 0;
    const Result expected = run(message.text, message.kept_in, 0, "", EINTR, &failed);
    ASSERT_FALSE(expected.kept.empty()) << message.what;
    for (const auto& rule : rules) {
      const std::string files = rule.files;
      for (const int error : {EINTR, kFaultShort}) {
        SCOPED_TRACE(std::string(message.what) + ", " + rule.what + (error == EINTR ? ", interrupted" : ", short"));
        EXPECT_EQ(run(message.text, message.kept_in, rule.calls, scratch_.path() + files, error, &failed), expected);
        // The copy a message is not kept in is never written.
        const bool copy = files.starts_with("/backup") || files.starts_with("/quarantine");
        if (!copy || files.starts_with(std::string("/") + message.kept_in)) {
          EXPECT_GT(failed, 0) << "the rule met no call";
        }
      }
    }
  }
}

// A full disk for the queue and the temporary folder alike: the analysis
// is put off, and the envelope cannot even be handed back (its new text
// cannot be written): the queue keeps it and hands it back once there is
// room, without a restart.
TEST_F(AnalysisShortageTest, OnAFullDiskTheQueueHandsTheEnvelopeBackLater) {
  Start({NotifyingGroup()});
  CEnvelope envelope = Receive(Base64Attachment(kEicar), {"b@y.test"});
  {
    FileFaults faults(kFaultOpenWrite, scratch_.path() + "/*", ENOSPC);
    EXPECT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kPutOff);
    EXPECT_EQ(queue_.UnfinishedChanges(), 1u);
    queue_.Tidy();
    EXPECT_EQ(Queued(esChecking).size(), 1u);
  }
  queue_.Tidy();
  EXPECT_EQ(queue_.UnfinishedChanges(), 0u);
  CEnvelope again = TakeAgain();
  EXPECT_EQ(Analysed(queue_, *analyzer_, again), AnalysisOutcome::kDone);
  EXPECT_EQ(QueuedFor({"b@y.test"}).data.find("EICAR"), std::string::npos);
  EXPECT_EQ(Queued().size(), 2u);
}

// However long a shortage lasts, the message waits: no count of failures
// ends it in the quarantine, and it goes on once the shortage is over.
TEST_F(AnalysisShortageTest, AShortageNeverEndsInTheQuarantine) {
  Start({NotifyingGroup()});
  CEnvelope envelope = Receive(Base64Attachment(kEicar), {"b@y.test", "c@y.test"});
  for (int attempt = 0; attempt < 5; ++attempt) {
    FileFaults faults(kFaultOpenWrite, "*_S_*", EMFILE);
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kPutOff) << attempt;
    envelope = TakeAgain();
    EXPECT_EQ(envelope.GetRecipientAddresses(), (std::vector<std::string>{"b@y.test", "c@y.test"}));
  }
  EXPECT_TRUE(FolderNames(scratch_.path() + "/quarantine").empty());
  ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
  EXPECT_EQ(QueuedFor({"b@y.test", "c@y.test"}).data.find("EICAR"), std::string::npos);
  EXPECT_EQ(Queued().size(), 2u);
}

// An engine process that could not check a part whole judged nothing: short
// of descriptors or memory it puts the message off as the daemon's own
// shortage does, counting no failure, and so does a failed read of the
// engine's copy (an I/O error): never a verdict (no "corrupted", no ERROR),
// never a failed analysis. Once the engine checks again the message goes on
// cleaned.
TEST_F(AnalysisShortageTest, WhatAnEngineProcessCouldNotCheckIsNoVerdict) {
  const std::pair<int, const char*> cases[] = {
      {EMFILE, ": SCAN: Analysis put off: cannot check the part file "},
      {ENOMEM, ": SCAN: Analysis put off: cannot check the part file "},
      {EIO, ": SCAN: Analysis put off: cannot check the part file "},
  };
  for (const auto& [error, said] : cases) {
    SCOPED_TRACE(ErrnoText(error));
    Start({NotifyingGroup()});
    CEnvelope envelope = Receive(Base64Attachment(kEicar), {"b@y.test"});
    TakeLogLines();
    manager_.log.system_error = error;
    EXPECT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kPutOff);
    manager_.log.system_error = 0;
    const std::vector<std::string> lines = TakeLogLines();
    const std::string start = envelope.GetId() + said;
    const auto line =
        std::find_if(lines.begin(), lines.end(), [&start](const std::string& l) { return l.starts_with(start); });
    ASSERT_NE(line, lines.end());
    EXPECT_NE(line->find(" in an engine process: " + ErrnoText(error)), std::string::npos) << *line;
    for (const std::string& l : lines) {
      EXPECT_EQ(l.find("status="), std::string::npos) << l;
      EXPECT_EQ(l.find("corrupted"), std::string::npos) << l;
    }
    CEnvelope again = TakeAgain();
    EXPECT_EQ(Analysed(queue_, *analyzer_, again), AnalysisOutcome::kDone);
    EXPECT_EQ(QueuedFor({"b@y.test"}).data.find("EICAR"), std::string::npos);
    EXPECT_EQ(Queued().size(), 2u);
    ClearQueued();
  }
}

// A worker whose temporary folder could not be made when it started makes
// it at a later message: until then the messages it meets wait, and none
// is judged or quarantined for it.
TEST_F(AnalysisShortageTest, ATemporaryFolderMissedAtTheStartIsMadeLater) {
  const std::string later = scratch_.path() + "/later";
  Start({NotifyingGroup()});
  analyzer_->Init(later, {NotifyingGroup()}, &queue_, proxy_.get(), true, "");
  CEnvelope envelope = Receive(Base64Attachment(kEicar), {"b@y.test"});
  TakeLogLines();
  EXPECT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kRetryLater);
  EXPECT_TRUE(HasLine(TakeLogLines(), envelope.GetId() +
                                          ": SCAN: Analysis failed (attempt 1): cannot make the temporary folder in " +
                                          later +
                                          ": No such file or directory; the message is kept for another "
                                          "attempt."));
  ASSERT_EQ(mkdir(later.c_str(), 0700), 0);
  CEnvelope again = TakeAgain();
  EXPECT_EQ(Analysed(queue_, *analyzer_, again), AnalysisOutcome::kDone);
  EXPECT_EQ(QueuedFor({"b@y.test"}).data.find("EICAR"), std::string::npos);
}

// A data file that is no longer the message (gone, a FIFO under its name, cut
// short) is not read, waited on or checked again and again: the message goes
// to corrupt/ with a line that says why, as at its split or delivery.
TEST_F(AnalysisShortageTest, ADamagedDataFileIsSetAsideUnread) {
  struct Case {
    const char* what;
    void (*damage)(const std::string& path);
    const char* said;
  };
  const Case cases[] = {
      {"missing", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }, "is missing"},
      {"a FIFO",
       [](const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
       },
       "is no regular file"},
      {"cut", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 10), 0); }, "holds 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start({NotifyingGroup()});
    CEnvelope envelope = Receive(Base64Attachment(kEicar), {"b@y.test"});
    std::string path;
    ASSERT_TRUE(queue_.GetDataFilePath(envelope, path));
    c.damage(path);
    TakeLogLines();
    EXPECT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kSetAside);
    const std::vector<std::string> lines = TakeLogLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(envelope.GetId() + ": its data file ") != std::string::npos &&
             line.find(c.said) != std::string::npos;
    })) << c.what;
    EXPECT_TRUE(Queued(esToCheck).empty());
    EXPECT_TRUE(Queued(esChecking).empty());
    EXPECT_TRUE(Queued().empty());
    EXPECT_FALSE(FolderNames(Queue() + "/corrupt").empty());
    for (const std::string& name : FolderNames(Queue() + "/corrupt")) unlink((Queue() + "/corrupt/" + name).c_str());
  }
}

// A damaged message whose report to its sender cannot be stored yet (no
// room, no descriptor) waits as after a shortage: however often that fails,
// it never ends in the quarantine without its report, and it goes aside,
// reported, once the report can be stored.
TEST_F(AnalysisShortageTest, ADamagedMessageWhoseReportCannotBeStoredWaits) {
  Start({NotifyingGroup()});
  bool report_stored = false;
  queue_.SetSetAsideReporter([&](const CEnvelope&, const std::string&) {
    errno = ENOSPC;
    return report_stored;
  });
  CEnvelope envelope = Receive(Base64Attachment(kEicar), {"b@y.test"});
  std::string path;
  ASSERT_TRUE(queue_.GetDataFilePath(envelope, path));
  ASSERT_EQ(truncate(path.c_str(), 10), 0);
  for (int attempt = 0; attempt < 5; ++attempt) {
    TakeLogLines();
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kPutOff) << attempt;
    EXPECT_TRUE(HasLine(TakeLogLines(), envelope.GetId() +
                                            ": SCAN: Analysis put off: cannot set the damaged message aside: No "
                                            "space left on device; the message is checked again in 30 s."));
    envelope = TakeAgain();
  }
  EXPECT_TRUE(FolderNames(scratch_.path() + "/quarantine").empty());
  report_stored = true;
  EXPECT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kSetAside);
  EXPECT_TRUE(Queued().empty());
  EXPECT_FALSE(FolderNames(Queue() + "/corrupt").empty());
}

// The wait of a message put off runs on a clock that does not go back: the
// wall clock set back an hour does not put it off by the hour, and a wait
// stored before a restart that lies further off than any wait (the clock was
// set back meanwhile) is over at once.
TEST_F(AnalysisShortageTest, RetryWaitsRunOnAClockThatDoesNotGoBack) {
  FakeClock clock;
  SetCurrentClock(&clock);
  Start({NotifyingGroup()});
  CEnvelope envelope = Receive(Base64Attachment(kEicar), {"b@y.test"});
  {
    FileFaults faults(kFaultOpenWrite, "*_S_*", EMFILE);
    ASSERT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kPutOff);
  }
  const auto waiting = [&] {
    auto queued = Queued(esToCheck);
    EXPECT_EQ(queued.size(), 1u);
    return queued.empty() ? CEnvelope() : queued[0].envelope;
  };
  clock.Set(clock.Now() - 3600);
  clock.AdvanceMs((CMailAnalizer::kShortageBackoffSeconds - 1) * 1000);
  EXPECT_FALSE(CMailAnalizer::IsAnalysisDue(waiting()));
  clock.AdvanceMs(1000);
  EXPECT_TRUE(CMailAnalizer::IsAnalysisDue(waiting()));

  // A new run: the jump is not known, the stored wait looks an hour long.
  {
    FileFaults faults(kFaultOpenWrite, "*_S_*", EMFILE);
    CEnvelope again = waiting();
    ASSERT_TRUE(queue_.Claim(again, esChecking));
    ASSERT_EQ(Analysed(queue_, *analyzer_, again), AnalysisOutcome::kPutOff);
  }
  EXPECT_FALSE(CMailAnalizer::IsAnalysisDue(waiting()));
  SetCurrentClock(&clock);
  clock.Set(clock.Now() - 3600);
  EXPECT_TRUE(CMailAnalizer::IsAnalysisDue(waiting()));
  SetCurrentClock(nullptr);
}

}  // namespace

namespace {

// An engine shortage that lasts: the put-off message ages as one put off at
// delivery. Past the delay-notice age its sender is owed a word (nobody is
// told here) and it waits on; past the queue lifetime it is finished, whole:
// a message that never got its check never gets a verdict.
TEST_F(AnalysisShortageTest, APutOffMessageMeetsTheDelayNoticeAndTheQueueLifetime) {
  FakeClock clock;
  SetCurrentClock(&clock);
  Start({NotifyingGroup()});
  const RetrySchedule schedule(1800, 21600, 2);
  CEnvelope envelope = Receive(Base64Attachment(kEicar), {"b@y.test"});
  const auto put_off = [&](CEnvelope& held) {
    FileFaults faults(kFaultOpenWrite, "*_S_*", EMFILE);
    return Analysed(queue_, *analyzer_, held, schedule);
  };
  // Its wait is over: the manager claims it again.
  const auto take_again = [&] {
    auto waiting = Queued(esToCheck);
    EXPECT_EQ(waiting.size(), 1u);
    CEnvelope again = waiting.empty() ? CEnvelope() : waiting[0].envelope;
    EXPECT_TRUE(CMailAnalizer::IsAnalysisDue(again));
    EXPECT_TRUE(queue_.Claim(again, esChecking));
    return again;
  };
  ASSERT_EQ(put_off(envelope), AnalysisOutcome::kPutOff);
  clock.Advance(RetrySchedule::kDelayNoticeAge);
  envelope = take_again();
  ASSERT_EQ(put_off(envelope), AnalysisOutcome::kDelayNoticeDue);
  EXPECT_TRUE(envelope.IsDelayNoticeSent());
  clock.Advance(3600);
  envelope = take_again();
  EXPECT_TRUE(envelope.IsDelayNoticeSent());
  EXPECT_EQ(put_off(envelope), AnalysisOutcome::kPutOff);
  clock.Advance(2 * 86400);
  envelope = take_again();
  EXPECT_EQ(envelope.GetRecipientAddresses(), std::vector<std::string>{"b@y.test"});
  ASSERT_EQ(put_off(envelope), AnalysisOutcome::kLifetimeOver);
  EXPECT_TRUE(FolderNames(scratch_.path() + "/queue/env").empty());
  EXPECT_TRUE(FolderNames(scratch_.path() + "/quarantine").empty());
  SetCurrentClock(nullptr);
}

}  // namespace
