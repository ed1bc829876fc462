// What the delivery outcome owner makes of an attempt's outcome: the waits
// by the schedule, the delay notice and the expiry, the reports and those
// owed on a full disk, and the reports of messages set aside.
#include "gateway/daemon/delivery_outcomes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "common/testing/file_faults.h"
#include "gateway/compose/dsn_message.h"
#include "gateway/core/log.h"
#include "gateway/core/log_queue.h"
#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/daemon/delivery_reports.h"
#include "gateway/queue/queue.h"
#include "gateway/queue/tests/queue_test_support.h"
#include "gateway/smtp/attempt_outcomes.h"

namespace {

// One queued DSN as the independent parser sees it.
struct QueuedDsn {
  std::string text;
  std::string check;  // dsn_check.py's JSON
};

class DeliveryOutcomesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCurrentClock(&clock_);
    ASSERT_TRUE(queue_.Open(scratch_.path()));
    settings_.host_name = "gw.test";
    settings_.postmaster = "postmaster@gw.test";
    settings_.queue = &queue_;
    settings_.queue_lifetime = 5;
    settings_.dsn_on_relaying = true;
    settings_.dsn_template = ReadWhole(DSN_TEMPLATE_FILE);
    outcomes_ = std::make_unique<DeliveryOutcomes>(settings_, RetrySchedule(1800, 21600, 5));
  }
  void TearDown() override { SetCurrentClock(nullptr); }

  void Settle(CEnvelope& envelope, const DeliveryOutcome& outcome) { outcomes_->Settle(envelope, outcome); }
  bool Report(CEnvelope& envelope, int kind, const std::string& reply, const std::optional<std::string>& host) {
    return DeliveryReports(settings_).Report(envelope, kind, reply, host, false);
  }

  // A stored envelope in esSending whose data file holds body.
  CEnvelope MakeEnvelope(const std::string& body, const std::vector<std::pair<std::string, NotifySet>>& recipients) {
    auto envelope = queue_.CreateEnvelope();
    std::string path, name;
    const int fd = queue_.CreateDataFile(path, name);
    EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    envelope->SetDataFile(name);
    envelope->SetSender("sender@x.test");
    envelope->SetSize(static_cast<uint32_t>(body.size()));
    for (const auto& [address, notify] : recipients) envelope->AddRecipient(address, notify, "");
    EXPECT_TRUE(MoveByStep(queue_, *envelope, esSending));
    return *envelope;
  }

  // Takes the DSNs queued in esReadyToSplit since the last call.
  std::vector<QueuedDsn> TakeDsns() {
    std::vector<QueuedDsn> dsns;
    for (const auto& name : FolderNames(scratch_.path() + "/env")) {
      if (name[0] != esReadyToSplit) continue;
      CEnvelope dsn;
      EXPECT_TRUE(dsn.ReadFile(scratch_.path() + "/env/" + name));
      EXPECT_EQ(dsn.GetSender(), "");
      EXPECT_EQ(dsn.GetRecipientAddresses(), std::vector<std::string>{"sender@x.test"});
      const std::string data = scratch_.path() + "/msgd/" + dsn.GetDataFile();
      dsns.push_back({ReadWhole(data), Check(data)});
      EXPECT_TRUE(MoveByStep(queue_, dsn, esFinished));
    }
    return dsns;
  }

  static std::string Check(const std::string& path) { return CheckDsnFile(DSN_CHECK_SCRIPT, path); }

  char StateOf(const CEnvelope& envelope) {
    for (const auto& name : FolderNames(scratch_.path() + "/env")) {
      if (name.substr(1) == envelope.GetId()) return name[0];
    }
    return esFinished;
  }

  FakeClock clock_{1'700'000'000};
  TempFolder scratch_;
  CQueue queue_;
  CSendSettings settings_;
  std::unique_ptr<DeliveryOutcomes> outcomes_;
};

TEST_F(DeliveryOutcomesTest, BackoffDelayNoticeAndExpiry) {
  CEnvelope envelope = MakeEnvelope("Subject: hi\r\n\r\nbody\r\n", {{"rcpt@y.test", {}}});
  std::vector<time_t> waits;
  std::vector<QueuedDsn> delayed, failed;
  const size_t logged = [] {
    std::lock_guard guard(LogLock());
    return LogQueue().size();
  }();
  for (int attempt = 0; attempt < 100 && StateOf(envelope) == esSending; ++attempt) {
    time_t first, last, next_before;
    std::string diagnostic;
    Settle(envelope,
           PutOffOutcome(envelope, "451 4.3.0 busy", "421 4.4.1 Communication error", "192.0.2.5", "192.0.2.5:25"));
    auto dsns = TakeDsns();
    if (StateOf(envelope) == esFinished) {
      failed = dsns;
      break;
    }
    ASSERT_EQ(StateOf(envelope), esToSend);
    if (!dsns.empty()) {
      ASSERT_TRUE(delayed.empty()) << "a second delay notice";
      delayed = dsns;
      EXPECT_TRUE(envelope.IsDelayNoticeSent());
    }
    envelope.GetRetryInfo(first, last, next_before, diagnostic);
    EXPECT_EQ(diagnostic, "451 4.3.0 busy");
    waits.push_back(next_before - clock_.Now());
    clock_.Set(next_before);
    ASSERT_TRUE(MoveByStep(queue_, envelope, esSending));
  }
  // Back-off doubles from the minimum up to the maximum.
  ASSERT_GE(waits.size(), 6u);
  EXPECT_EQ((std::vector<time_t>(waits.begin(), waits.begin() + 6)),
            (std::vector<time_t>{1800, 3600, 7200, 14400, 21600, 21600}));

  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_NE(delayed[0].check.find("\"defects\": []"), std::string::npos) << delayed[0].check;
  EXPECT_NE(delayed[0].check.find("Delayed mail"), std::string::npos);
  EXPECT_NE(delayed[0].check.find("<rcpt@y.test>: 4.4.1 (host 192.0.2.5)"), std::string::npos) << delayed[0].check;
  {
    // The log's "Delayed" line says what the next hop answered.
    std::lock_guard guard(LogLock());
    std::vector<std::string> lines;
    for (size_t i = logged; i < LogQueue().size(); ++i) {
      if (LogQueue()[i].text.find("status=Delayed") != std::string::npos) lines.push_back(LogQueue()[i].text);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("rcpt=<rcpt@y.test>, server=<192.0.2.5>"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("status=Delayed (451 4.3.0 busy)"), std::string::npos) << lines[0];
  }

  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].check.find("\"defects\": []"), std::string::npos) << failed[0].check;
  EXPECT_NE(failed[0].check.find("Undelivered mail returned to sender"), std::string::npos);
  EXPECT_NE(failed[0].check.find("<rcpt@y.test>: 5.4.7 (host 192.0.2.5)"), std::string::npos) << failed[0].check;
  EXPECT_NE(failed[0].check.find("554 Delivery time expired"), std::string::npos);
  // Headers only by default: the body of the message is not returned.
  EXPECT_NE(failed[0].text.find("Subject: hi\r\n"), std::string::npos);
  EXPECT_EQ(failed[0].text.find("body\r\n"), std::string::npos);
}

TEST_F(DeliveryOutcomesTest, ReportedRecipientsFollowNotifyAndKind) {
  CEnvelope envelope =
      MakeEnvelope("Subject: x\r\n\r\nbody\r\n",
                   {{"success@y.test", {kNotifySuccess}}, {"plain@y.test", {}}, {"never@y.test", {kNotifyNever}}});
  Report(envelope, kDsnRelayed, "250 2.0.0 Requested mail action completed", std::nullopt);
  auto dsns = TakeDsns();
  ASSERT_EQ(dsns.size(), 1u);
  EXPECT_NE(dsns[0].check.find("\"defects\": []"), std::string::npos) << dsns[0].check;
  EXPECT_NE(dsns[0].text.find("<success@y.test>: 2.0.0\r\n    250 Requested mail action completed\r\n"),
            std::string::npos)
      << dsns[0].text;
  EXPECT_EQ(dsns[0].text.find("plain@y.test"), std::string::npos);

  Report(envelope, kDsnFailed, "554 5.0.0 no", std::string("192.0.2.1"));
  dsns = TakeDsns();
  ASSERT_EQ(dsns.size(), 1u);
  EXPECT_NE(dsns[0].text.find("success@y.test"), std::string::npos);
  EXPECT_NE(dsns[0].text.find("plain@y.test"), std::string::npos);
  EXPECT_EQ(dsns[0].text.find("never@y.test"), std::string::npos);

  envelope.SetSender("");
  Report(envelope, kDsnFailed, "554 5.0.0 no", std::nullopt);
  EXPECT_TRUE(TakeDsns().empty());
}

// A failed recipient's status has the failure's class whatever class the
// next hop's reply named ("550 4.2.2" is a refusal for good); only a message
// that expired after temporary replies reports the last one's 4.x.x.
TEST_F(DeliveryOutcomesTest, AFailureForGoodNeverShowsATemporaryStatus) {
  const struct {
    const char* what;
    const char* own_reply;  // the recipient's reply at RCPT TO, if any
    int32_t result;
    const char* reply;  // the report's text
    const char* status;
  } rows[] = {
      {"refused at the dot", "", 0, "550 4.2.2 Mailbox full for good", "5.2.2"},
      {"refused at RCPT TO", "550 4.2.2 Mailbox full for good", 2, "421 4.4.0 One or more recipients are invalid",
       "5.2.2"},
      {"expired after a deferral", "452 4.2.2 Mailbox full", 1, DeliveryReports::kExpiredReply, "4.2.2"},
      {"expired", "", 0, DeliveryReports::kExpiredReply, "5.4.7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CEnvelope envelope = MakeEnvelope("Subject: x\r\n\r\nbody\r\n", {{"r@y.test", {}}});
    envelope.GetRecipients()[0].result = row.result;
    envelope.GetRecipients()[0].reply = row.own_reply;
    ASSERT_TRUE(Report(envelope, kDsnFailed, row.reply, std::string("192.0.2.1")));
    const auto dsns = TakeDsns();
    ASSERT_EQ(dsns.size(), 1u);
    EXPECT_NE(dsns[0].check.find("\"defects\": []"), std::string::npos) << dsns[0].check;
    EXPECT_NE(dsns[0].text.find("Action: failed\r\nStatus: " + std::string(row.status) + "\r\n"), std::string::npos)
        << dsns[0].text;
    ASSERT_TRUE(queue_.Finish(envelope));
  }
}

TEST_F(DeliveryOutcomesTest, ReturnedMessageFullOrHeaders) {
  std::string body = "Subject: big\r\n\r\n";
  while (body.size() < 200000) body += std::string(78, 'x') + "\r\n";
  settings_.dsn_entire_message = true;
  struct Case {
    char ret;
    bool full;
  };
  for (const auto& c : {Case{'2', true}, Case{'1', false}}) {
    SCOPED_TRACE(c.ret);
    CEnvelope envelope = MakeEnvelope(body, {{"r@y.test", {}}});
    envelope.SetRet(c.ret);
    Report(envelope, kDsnFailed, "550 5.1.1 unknown", std::nullopt);
    auto dsns = TakeDsns();
    ASSERT_EQ(dsns.size(), 1u);
    EXPECT_NE(dsns[0].check.find("\"defects\": []"), std::string::npos);
    EXPECT_EQ(dsns[0].text.find(body) != std::string::npos, c.full);
    EXPECT_NE(dsns[0].text.find("Subject: big\r\n"), std::string::npos);
    EXPECT_EQ(dsns[0].text.find("[file://"), std::string::npos);
  }
}

TEST_F(DeliveryOutcomesTest, PartlyDeliveredSplitsTheRecipients) {
  CEnvelope envelope = MakeEnvelope("Subject: x\r\n\r\nbody\r\n",
                                    {{"ok@y.test", {kNotifySuccess}}, {"unknown@y.test", {}}, {"full@y.test", {}}});
  auto& r = envelope.GetRecipients();
  r[1].result = 2;
  r[1].reply = "550 5.1.1 User unknown";
  r[2].result = 1;
  r[2].reply = "452 4.2.2 Mailbox full";
  // As a session that never connected leaves it: no last reply, no next hop.
  Settle(envelope,
         PartlyOutcome(envelope, "421 4.4.0 One or more recipients are invalid", "", "", std::nullopt, false));

  EXPECT_EQ(StateOf(envelope), esToSend);
  CEnvelope stored;
  ASSERT_TRUE(stored.ReadFile(scratch_.path() + "/env/" + StateFileName(esToSend, envelope.GetId())));
  EXPECT_EQ(stored.GetRecipientAddresses(), std::vector<std::string>{"full@y.test"});

  const auto dsns = TakeDsns();
  ASSERT_EQ(dsns.size(), 2u);  // relayed for ok@, failed for unknown@
  std::string all = dsns[0].text + dsns[1].text;
  EXPECT_NE(all.find("<ok@y.test>: 2.0.0\r\n"), std::string::npos) << all;
  EXPECT_NE(all.find("<unknown@y.test>: 5.1.1\r\n    550 User unknown\r\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("full@y.test"), std::string::npos);
}

// No new file can be made in the queue's message folder when reports are
// due. A report of a final outcome is never lost: the message stays in the
// queue without the recipients it reports, owing the report, is put off
// briefly, and makes it once it can (the Send manager settles it at its
// next pass); a delay notice is made at the next delay instead.
TEST_F(DeliveryOutcomesTest, AReportThatCannotBeQueuedIsOwedUntilItIs) {
  const auto stored = [&](const CEnvelope& envelope) {
    CEnvelope read;
    EXPECT_TRUE(read.ReadFile(scratch_.path() + "/env/" + StateFileName(esToSend, envelope.GetId())));
    return read;
  };
  const std::string no_room = scratch_.path() + "/msgd/*";
  const struct {
    const char* what;
    std::function<void(CEnvelope&)> outcome;
    std::vector<std::string> left;  // recipients still to deliver
    const char* report;             // what the report says once made
  } cases[] = {
      {"failed for good",
       [&](CEnvelope& e) {
         Settle(e, FailedOutcome(e, "550 5.1.1 User unknown", "192.0.2.1", std::string("192.0.2.1")));
       },
       {},
       "<unknown@y.test>: 5.1.1 (host 192.0.2.1)"},
      {"refused one, deferred the other",
       [&](CEnvelope& e) {
         e.GetRecipients()[0].result = 2;
         e.GetRecipients()[0].reply = "550 5.1.1 User unknown";
         e.GetRecipients()[1].result = 1;
         e.GetRecipients()[1].reply = "452 4.2.2 Mailbox full";
         Settle(e, PartlyOutcome(e, "421 4.4.0 One or more recipients are invalid", "", "", std::nullopt, false));
       },
       {"full@y.test"},
       "<unknown@y.test>: 5.1.1\r\n    550 User unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CEnvelope envelope = MakeEnvelope("Subject: x\r\n\r\nbody\r\n", {{"unknown@y.test", {}}, {"full@y.test", {}}});
    if (c.left.empty()) envelope.GetRecipients().pop_back();
    {
      FileFaults faults(kFaultOpenWrite, no_room, ENOSPC);
      c.outcome(envelope);
      EXPECT_GT(faults.Failed(), 0);
    }
    EXPECT_TRUE(TakeDsns().empty());
    ASSERT_EQ(StateOf(envelope), esToSend);
    CEnvelope owing = stored(envelope);
    EXPECT_EQ(owing.GetRecipientAddresses(), c.left);
    ASSERT_EQ(owing.OwedReports().size(), 1u);
    EXPECT_EQ(owing.OwedReports()[0].address, "unknown@y.test");
    if (c.left.empty()) {
      time_t first, last, next;
      std::string diagnostic;
      owing.GetRetryInfo(first, last, next, diagnostic);
      EXPECT_EQ(next, clock_.Now() + DeliveryReports::kOwedRetrySeconds);
    }
    EXPECT_TRUE(HasLine(TakeLogLines(), owing.GetId() + ": SEND: The message keeps its DSN to sender@x.test in the "
                                                        "queue and makes it again later."));

    std::string damage;
    DeliveryReports(settings_).SettleOwed(owing, damage);
    EXPECT_EQ(damage, "");
    EXPECT_TRUE(owing.OwedReports().empty());
    const auto dsns = TakeDsns();
    ASSERT_EQ(dsns.size(), 1u);
    EXPECT_NE(dsns[0].check.find("\"defects\": []"), std::string::npos) << dsns[0].check;
    EXPECT_NE(dsns[0].text.find(c.report), std::string::npos) << dsns[0].text;
    ASSERT_TRUE(queue_.Finish(owing));
  }

  // A delay notice that cannot be made is not marked sent: the next delay
  // makes it.
  CEnvelope delayed = MakeEnvelope("Subject: x\r\n\r\nbody\r\n", {{"slow@y.test", {}}});
  delayed.SetRetryInfo(clock_.Now() - RetrySchedule::kDelayNoticeAge, 0, 0, "");
  const auto delay = [&] {
    Settle(delayed, PutOffOutcome(delayed, "451 4.3.0 busy", "451 4.3.0 busy", "192.0.2.1", std::string("192.0.2.1")));
  };
  {
    FileFaults faults(kFaultOpenWrite, no_room, ENOSPC);
    delay();
  }
  EXPECT_FALSE(stored(delayed).IsDelayNoticeSent());
  EXPECT_TRUE(stored(delayed).OwedReports().empty());
  ASSERT_TRUE(MoveByStep(queue_, delayed, esSending));
  delay();
  EXPECT_TRUE(stored(delayed).IsDelayNoticeSent());
  EXPECT_EQ(TakeDsns().size(), 1u);
}

// A message the queue sets aside tells its sender, when its sender and
// recipients can still be read (a damaged envelope text that still holds
// them, an envelope whose data file is damaged): a failure report without
// the message, naming why, with what the envelope still owed, stored before
// the envelope leaves the queue. One without a sender, whose text holds no
// recipient, or whose addresses would not stay on their lines, tells nobody.
TEST_F(DeliveryOutcomesTest, AMessageSetAsideTellsItsSender) {
  InstallSetAsideReporter(queue_, settings_);
  const std::string env = scratch_.path() + "/env/";
  CEnvelope damaged_data =
      MakeEnvelope("Subject: x\r\n\r\nbody\r\n", {{"a@y.test", {}}, {"never@y.test", {kNotifyNever}}});
  damaged_data.GetRecipients()[0].result = 1;
  damaged_data.GetRecipients()[0].reply = "452 4.2.2 Mailbox full";
  damaged_data.OwedReports().push_back({"gone@y.test", "", kDsnFailed, "5.1.1", "550 User unknown", "mx.y.test"});
  ASSERT_EQ(unlink((scratch_.path() + "/msgd/" + damaged_data.GetDataFile()).c_str()), 0);
  ASSERT_TRUE(queue_.SetAsideDamaged(damaged_data, "is missing"));
  std::vector<std::string> texts;
  const auto take_one = [&] {
    const auto dsns = TakeDsns();
    ASSERT_EQ(dsns.size(), 1u);
    EXPECT_NE(dsns[0].check.find("\"defects\": []"), std::string::npos) << dsns[0].check;
    EXPECT_EQ(dsns[0].text.find("Subject: x"), std::string::npos);
    texts.push_back(dsns[0].text);
  };
  take_one();
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"5AAAAAAAA00001", "N5\nIAAAAAAAA00001\nSsender@x.test\nR<b@y.test>\n"},       // no data file
           {"5AAAAAAAA00002", "N5\nIAAAAAAAA00002\nS\nR<c@y.test>\n"},                    // from the null sender
           {"5AAAAAAAA00003", "N5\nIAAAAAAAA00003\nSsender@x.test\n"},                    // no recipient
           {"5AAAAAAAA00004", "N5\nIAAAAAAAA00004\nSs@x.test\rTo: x\nR<d@y.test>\n"}}) {  // no address
    WriteWhole(env + name, text);
  }
  std::vector<CEnvelope> found;
  ASSERT_TRUE(queue_.Scan(esToSend, 0, found));
  EXPECT_TRUE(found.empty());
  take_one();
  const std::string all = texts[0] + texts[1];
  EXPECT_NE(all.find("<a@y.test>: 5.3.0\r\n    set aside by the gateway: its data file is missing\r\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("<gone@y.test>: 5.1.1 (host mx.y.test)\r\n    550 User unknown\r\n"), std::string::npos);
  EXPECT_NE(all.find("<b@y.test>: 5.3.0\r\n    set aside by the gateway: its envelope file is damaged\r\n"),
            std::string::npos);
  EXPECT_EQ(all.find("Mailbox full"), std::string::npos);
  EXPECT_EQ(all.find("never@y.test"), std::string::npos);
  EXPECT_EQ(all.find("c@y.test"), std::string::npos);
}

// A set-aside whose report cannot be stored (no room for it in the queue)
// does not happen: the envelope keeps its place and every recipient, and is
// set aside with its report, made once, when there is room again.
TEST_F(DeliveryOutcomesTest, AMessageIsSetAsideOnlyOnceItsReportIsStored) {
  InstallSetAsideReporter(queue_, settings_);
  const std::string no_room = scratch_.path() + "/msgd/*";
  const std::string env = scratch_.path() + "/env/";
  CEnvelope damaged_data = MakeEnvelope("Subject: x\r\n\r\nbody\r\n", {{"a@y.test", {}}});
  const std::string stored = env + StateFileName(esSending, damaged_data.GetId());
  ASSERT_EQ(unlink((scratch_.path() + "/msgd/" + damaged_data.GetDataFile()).c_str()), 0);
  WriteWhole(env + "5AAAAAAAA00001", "N5\nIAAAAAAAA00001\nSsender@x.test\nR<b@y.test>\n");
  TakeLogLines();
  {
    FileFaults faults(kFaultOpenWrite, no_room, ENOSPC);
    // Each pass tries again; the log says it once.
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_FALSE(queue_.SetAsideDamaged(damaged_data, "is missing"));
      std::vector<CEnvelope> found;
      ASSERT_TRUE(queue_.Scan(esToSend, 0, found));
    }
    EXPECT_GT(faults.Failed(), 0);
  }
  EXPECT_TRUE(TakeDsns().empty());
  const std::vector<std::string> lines = TakeLogLines();
  for (const std::string& name : {StateFileName(esSending, damaged_data.GetId()), std::string("5AAAAAAAA00001")}) {
    const std::string said =
        "Queue: " + name + ": its DSN cannot be made now; the message stays in the queue and is set aside later.";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1) << said;
  }
  CEnvelope kept;
  ASSERT_TRUE(kept.ReadFile(stored));
  EXPECT_EQ(kept.GetRecipientAddresses(), std::vector<std::string>{"a@y.test"});
  EXPECT_EQ(access((env + "5AAAAAAAA00001").c_str(), F_OK), 0);

  ASSERT_TRUE(queue_.SetAsideDamaged(damaged_data, "is missing"));
  std::vector<CEnvelope> found;
  ASSERT_TRUE(queue_.Scan(esToSend, 0, found));
  EXPECT_EQ(access(stored.c_str(), F_OK), -1);
  EXPECT_EQ(access((env + "5AAAAAAAA00001").c_str(), F_OK), -1);
  const auto dsns = TakeDsns();
  ASSERT_EQ(dsns.size(), 2u);
  const std::string all = dsns[0].text + dsns[1].text;
  EXPECT_NE(all.find("<a@y.test>: 5.3.0\r\n    set aside by the gateway: its data file is missing\r\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("<b@y.test>: 5.3.0\r\n    set aside by the gateway: its envelope file is damaged\r\n"),
            std::string::npos);
}

// Every way a delivery attempt ends, for a message young, due its delay
// notice or past the queue lifetime, with room for reports or on a full
// disk: the state the envelope is left in, when it is tried next, what it
// still holds and owes, and the reports made. A report that cannot be made
// is never lost: a final one is owed (the envelope waits the owed-report
// row), a delay notice is made at a later delay.
TEST_F(DeliveryOutcomesTest, EveryOutcomeGivesItsStateWaitAndReports) {
  InstallSetAsideReporter(queue_, settings_);
  enum class Age { kYoung, kNoticeDue, kExpired };
  constexpr time_t kFinished = -1;  // no wait: its files are gone
  constexpr time_t kKept = -2;      // the wait it had (none) is kept
  const time_t backoff = 1800;
  const time_t owed = RetrySchedule::kOwedReportSeconds;
  using Make = std::function<DeliveryOutcome(CEnvelope&)>;
  const Make done = [](CEnvelope& e) { return DoneOutcome(e, "250 2.0.0 ok", "192.0.2.1", false); };
  const Make done_reported = [](CEnvelope& e) { return DoneOutcome(e, "250 2.0.0 ok", "192.0.2.1", true); };
  const Make failed = [](CEnvelope& e) { return FailedOutcome(e, "550 5.1.1 unknown", "192.0.2.1", std::nullopt); };
  const Make put_off = [](CEnvelope& e) {
    return PutOffOutcome(e, "451 4.3.0 busy", "451 4.3.0 busy", "192.0.2.1", std::string("192.0.2.1"));
  };
  // The first recipient as `first` (0 taken, 2 refused), the second put off.
  const auto partly = [](int32_t first) {
    return [first](CEnvelope& e) {
      e.GetRecipients()[0].result = first;
      e.GetRecipients()[1].result = 1;
      e.GetRecipients()[1].reply = "452 4.2.2 Mailbox full";
      return PartlyOutcome(e, "421 4.4.0 One or more recipients are invalid", "250 2.0.0 ok", "192.0.2.1",
                           std::string("192.0.2.1"), false);
    };
  };
  const Make damaged = [&](CEnvelope& e) {
    EXPECT_EQ(unlink((scratch_.path() + "/msgd/" + e.GetDataFile()).c_str()), 0);
    DeliveryOutcome outcome = PutOffOutcome(e, kLocalFailureText, kLocalFailureText, "192.0.2.1", std::nullopt);
    outcome.damage = "is missing";
    return outcome;
  };
  const struct {
    const char* what;
    Make outcome;  // null: the worker gives the envelope back untried
    Age age;
    bool disk_full;
    char state;
    time_t wait;
    std::vector<std::string> left;     // recipients still to deliver
    std::vector<std::string> reports;  // their kinds, in name order
    bool owes;
    bool notice_sent;
  } rows[] = {
      {"done", done, Age::kYoung, false, esFinished, kFinished, {}, {"relayed"}, false, false},
      {"done, the next hop reports", done_reported, Age::kYoung, false, esFinished, kFinished, {}, {}, false, false},
      {"done, disk full", done, Age::kYoung, true, esToSend, owed, {}, {}, true, false},
      {"failed", failed, Age::kYoung, false, esFinished, kFinished, {}, {"failed"}, false, false},
      {"failed, disk full", failed, Age::kYoung, true, esToSend, owed, {}, {}, true, false},
      {"put off", put_off, Age::kYoung, false, esToSend, backoff, {"a@y.test", "b@y.test"}, {}, false, false},
      {"put off, notice due",
       put_off,
       Age::kNoticeDue,
       false,
       esToSend,
       backoff,
       {"a@y.test", "b@y.test"},
       {"delayed"},
       false,
       true},
      {"put off, notice due, disk full",
       put_off,
       Age::kNoticeDue,
       true,
       esToSend,
       backoff,
       {"a@y.test", "b@y.test"},
       {},
       false,
       false},
      {"put off, past the lifetime",
       put_off,
       Age::kExpired,
       false,
       esFinished,
       kFinished,
       {},
       {"failed"},
       false,
       false},
      {"put off, past the lifetime, disk full", put_off, Age::kExpired, true, esToSend, owed, {}, {}, true, false},
      {"partly done, partly put off",
       partly(0),
       Age::kYoung,
       false,
       esToSend,
       backoff,
       {"b@y.test"},
       {"relayed"},
       false,
       false},
      {"partly refused, partly put off past the lifetime",
       partly(2),
       Age::kExpired,
       false,
       esFinished,
       kFinished,
       {},
       {"failed", "failed"},
       false,
       false},
      {"damaged data", damaged, Age::kYoung, false, esFinished, kFinished, {}, {"failed"}, false, false},
      {"damaged data, disk full",
       damaged,
       Age::kYoung,
       true,
       esToSend,
       backoff,
       {"a@y.test", "b@y.test"},
       {},
       false,
       false},
      {"untried", nullptr, Age::kYoung, false, esToSend, kKept, {"a@y.test", "b@y.test"}, {}, false, false},
  };
  const NotifySet all = {kNotifySuccess, kNotifyFailure, kNotifyDelay};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CEnvelope envelope = MakeEnvelope("Subject: x\r\n\r\nbody\r\n", {{"a@y.test", all}, {"b@y.test", all}});
    if (row.age == Age::kNoticeDue) envelope.SetRetryInfo(clock_.Now() - RetrySchedule::kDelayNoticeAge, 0, 0, "");
    if (row.age == Age::kExpired) envelope.SetRetryInfo(clock_.Now() - 5 * 86400, 0, 0, "");
    {
      std::optional<FileFaults> faults;
      if (row.disk_full) faults.emplace(kFaultOpenWrite, scratch_.path() + "/msgd/*", ENOSPC);
      if (row.outcome) {
        Settle(envelope, row.outcome(envelope));
      } else {
        outcomes_->GiveBack(envelope);
      }
    }
    std::vector<std::string> kinds;
    for (const QueuedDsn& dsn : TakeDsns()) {
      kinds.push_back(dsn.text.find("Subject: Undelivered") != std::string::npos    ? "failed"
                      : dsn.text.find("Subject: Delayed") != std::string::npos      ? "delayed"
                      : dsn.text.find("Subject: Mail relayed") != std::string::npos ? "relayed"
                                                                                    : dsn.text);
    }
    EXPECT_EQ(kinds, row.reports);
    ASSERT_EQ(StateOf(envelope), row.state);
    if (row.state == esFinished) continue;
    CEnvelope stored;
    ASSERT_TRUE(stored.ReadFile(scratch_.path() + "/env/" + StateFileName(row.state, envelope.GetId())));
    EXPECT_EQ(stored.GetRecipientAddresses(), row.left);
    EXPECT_EQ(!stored.OwedReports().empty(), row.owes);
    EXPECT_EQ(stored.IsDelayNoticeSent(), row.notice_sent);
    time_t first, last, next;
    std::string diagnostic;
    stored.GetRetryInfo(first, last, next, diagnostic);
    EXPECT_EQ(next, row.wait == kKept ? 0 : clock_.Now() + row.wait);
  }
}

// A kill at each step of a delay notice and of an expiry report (the
// report stored, the envelope's mark or end stored, the report entering the
// queue), then a restart and the envelope's next attempt: the sender gets
// the report once, whatever the step.
TEST_F(DeliveryOutcomesTest, AKillNeverMakesADelayNoticeOrExpiryReportTwice) {
  const struct {
    const char* name;
    time_t age;
    const char* subject;
  } cases[] = {
      {"delay notice", RetrySchedule::kDelayNoticeAge, "Subject: Delayed"},
      {"expiry", 5 * 86400, "Subject: Undelivered"},
  };
  const std::string env = scratch_.path() + "/env";
  for (const auto& c : cases) {
    int stop_at = 1;
    for (;; ++stop_at) {
      SCOPED_TRACE(std::string(c.name) + ", killed at step " + std::to_string(stop_at));
      for (const std::string& name : FolderNames(env)) unlink((env + "/" + name).c_str());
      CEnvelope envelope = MakeEnvelope("Subject: x\r\n\r\nbody\r\n", {{"a@y.test", {kNotifyFailure, kNotifyDelay}}});
      envelope.SetRetryInfo(clock_.Now() - c.age, 0, 0, "");
      ASSERT_TRUE(queue_.RewriteEnvelope(envelope));
      const auto settle = [&](CQueue& queue, CEnvelope& held) {
        CSendSettings settings = settings_;
        settings.queue = &queue;
        DeliveryOutcomes(settings, RetrySchedule(1800, 21600, 5))
            .Settle(held,
                    PutOffOutcome(held, "451 4.3.0 busy", "451 4.3.0 busy", "192.0.2.1", std::string("192.0.2.1")));
      };
      const bool killed = KilledAtStep(stop_at, [&] { settle(queue_, envelope); });
      CQueue restarted;
      ASSERT_TRUE(restarted.Open(scratch_.path()));
      restarted.Recover();
      if (const char state = StateOf(envelope); state != esFinished) {
        CEnvelope next;
        ASSERT_TRUE(next.ReadFile(env + "/" + StateFileName(state, envelope.GetId())));
        ASSERT_TRUE(MoveByStep(restarted, next, esSending));
        settle(restarted, next);
        restarted.Tidy();
      }
      int reports = 0;
      for (const std::string& name : FolderNames(env)) {
        CEnvelope report;
        if (name[0] != esReadyToSplit || !report.ReadFile(env + "/" + name)) continue;
        const std::string text = ReadWhole(scratch_.path() + "/msgd/" + report.GetDataFile());
        EXPECT_NE(text.find(c.subject), std::string::npos) << text;
        ++reports;
      }
      EXPECT_EQ(reports, 1);
      if (!killed) break;
    }
    EXPECT_GT(stop_at, 3);
  }
}

}  // namespace
