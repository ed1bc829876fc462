// Whole messages through the analysis with real engine processes: the engine
// manager started with the test bases, checks in scanning children.
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/core/tests/support/scan_bases.h"
#include "engine/service/engine_manager.h"
#include "engine/service/rpc/rpc_call.h"
#include "engine/service/tests/support/slow_check.h"
#include "gateway/core/stats.h"
#include "gateway/analysis/engine_facade_record.h"
#include "gateway/analysis/engine_facade_retry.h"
#include "gateway/analysis/tests/analysis_fixture.h"
#include "tests/analysis/analysed.h"
#include "gateway/analysis/engine_facade_service.h"
#include "gateway/analysis/engine_manager_facade.h"

namespace {

// Whether the thread sleeps in a wait for a descriptor (poll, ppoll), as a
// check does once its request is sent.
bool WaitsForAnAnswer(pid_t thread) {
  std::ifstream syscall_file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  if (!(syscall_file >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Parts beginning with the slow archive are checked while the scanning child
// is throttled: the check runs into its time-out, or the test kills the
// engine processes under it.
class SlowingEngine : public EngineFacade {
 public:
  SlowingEngine(std::unique_ptr<EngineFacade> real, std::string clean_file, bool kill_manager)
      : real_(std::move(real)), clean_file_(std::move(clean_file)), kill_manager_(kill_manager) {}
  void SetSkanter(const std::string& database, int days, int flag) override { real_->SetSkanter(database, days, flag); }
  void Init() override { real_->Init(); }
  void LoadBases(const std::string* folder) override { real_->LoadBases(folder); }
  void CheckFile(const std::string& path, EngineCheckResult& result, EngineCheckFlags flags,
                 uint32_t timeout) override {
    if (kills_ > 0) {
      --kills_;
      return CheckWhileKilled(path, result, flags, timeout);
    }
    if (ReadWhole(path).rfind(slowcheck::kSlowArchive, 0) != 0) return real_->CheckFile(path, result, flags, timeout);
    // A check of this thread names the scanning child, which serves the next
    // check too.
    EngineCheckResult warm_up;
    real_->CheckFile(clean_file_, warm_up, flags, 0);
    const pid_t child = rpc_last_server_pid();
    std::atomic<bool> done{false};
    std::thread throttle([&] {
      slowcheck::Throttle(child, done, [this] {
        if (kill_manager_) kill(-EngineManagerProcessGroup(), SIGKILL);
      });
    });
    struct StopThrottle {
      std::atomic<bool>& done;
      std::thread& throttle;
      ~StopThrottle() {
        done = true;
        throttle.join();
      }
    } stop{done, throttle};
    real_->CheckFile(path, result, flags, timeout);
  }

  // Whom KillDuringNextChecks kills.
  enum class Victim { kEngine, kScanServer, kScanningChild };
  // The next checks, of any file, are made while their scanning child is
  // stopped, and the victim (by default every engine process) is killed
  // under them.
  void KillDuringNextChecks(int count, Victim victim = Victim::kEngine) {
    kills_ = count;
    victim_ = victim;
  }

 private:
  void CheckWhileKilled(const std::string& path, EngineCheckResult& result, EngineCheckFlags flags, uint32_t timeout) {
    EngineCheckResult warm_up;
    real_->CheckFile(clean_file_, warm_up, flags, 0);
    const pid_t child = rpc_last_server_pid();
    const pid_t target = victim_ == Victim::kScanningChild ? child
                         : victim_ == Victim::kScanServer  ? -getpgid(child)
                                                           : -EngineManagerProcessGroup();
    kill(child, SIGSTOP);
    // The victim dies once this thread waits for the stopped child's answer
    // (its check sent), not after a guessed time; the wait is bounded, for
    // a check that another child serves and that never waits so.
    const pid_t checker = static_cast<pid_t>(syscall(SYS_gettid));
    std::thread killer([target, checker] {
      for (int i = 0; i < 20'000 && !WaitsForAnAnswer(checker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      kill(target, SIGKILL);
    });
    struct Join {
      std::thread& thread;
      ~Join() { thread.join(); }
    } join{killer};
    real_->CheckFile(path, result, flags, timeout);
  }

  int kills_ = 0;
  Victim victim_ = Victim::kEngine;
  std::unique_ptr<EngineFacade> real_;
  std::string clean_file_;
  bool kill_manager_;
};

class AnalysisEngineTest : public AnalysisFixture {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/analysis_bases_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    bases_ = pattern;
    slowcheck::WriteSpinningBases(bases_);
    StartEngineManager();
  }
  static void TearDownTestSuite() {
    StopEngineManager();
    std::filesystem::remove_all(bases_);
  }

  void SetUp() override {
    AnalysisFixture::SetUp();
    const std::string clean_file = scratch_.path() + "/clean.txt";
    WriteWhole(clean_file, "nothing to see here\n");
    // The test's engine sits where the daemon's facade does, below the
    // check that is made once more when the engine is lost.
    manager_ = std::make_unique<CZUMEManager>([this, clean_file](const std::string& folder) {
      auto slowing = std::make_unique<SlowingEngine>(MakeZumEngineFacade(folder), clean_file, kill_manager_);
      slowing_ = slowing.get();
      return RetryLostChecks(std::move(slowing));
    });
    ASSERT_TRUE(manager_->Init(bases_, ""));
  }
  void TearDown() override { manager_.reset(); }

  CBasicAVManager& Manager() override { return *manager_; }

  // A stored ZIP made by Python's zipfile.
  std::string StoredZip(const std::string& name, const std::string& content) {
    const std::string input = scratch_.path() + "/zip.in", output = scratch_.path() + "/zip.out";
    WriteWhole(input, content);
    const std::string command =
        "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[2],'w'); "
        "z.write(sys.argv[1], '" +
        name + "'); z.close()\" " + input + " " + output;
    // The engine manager ignores SIGCHLD, so system() cannot report the status.
    system(command.c_str());
    const std::string zip = ReadWhole(output);
    EXPECT_EQ(zip.rfind("PK\x03\x04", 0), 0u);
    return zip;
  }

  // Analyses the message for one group and returns the copy queued for b@y.test.
  Output Analyse(const CPolicyGroup& group, const std::string& text, bool cure = false, int32_t timeout = 10) {
    Start({group}, cure, timeout);
    CEnvelope envelope = Receive(text, {"b@y.test"});
    received_id_ = envelope.GetId();
    EXPECT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
    for (auto& output : Queued()) {
      if (output.recipients == std::vector<std::string>{"b@y.test"}) return output;
    }
    ADD_FAILURE() << "nothing queued for b@y.test";
    return {};
  }

  void Clear() {
    ClearQueued();
    TakeLogLines();
    TakeStats();
  }

  static inline std::string bases_;
  std::unique_ptr<CZUMEManager> manager_;
  SlowingEngine* slowing_ = nullptr;  // the engine the manager holds
  bool kill_manager_ = false;
  std::string received_id_;
};

// A message whose header names two boundaries, its one part holding
// `content` under base64.
std::string SavedMessage(const std::string& content) {
  return "From: a@x.test\r\nSubject: saved\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"s1\"; boundary=\"s2\"\r\n\r\n--s1\r\n"
         "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         Encoded(EncodeBase64, content) + "--s1--\r\n";
}

TEST_F(AnalysisEngineTest, CleanAndInfectedMessages) {
  const std::string qp = testbase::kEicar.substr(0, 30) + "=\r\n" + testbase::kEicar.substr(30) + "\r\n";
  struct Case {
    const char* what;
    std::string text;
    int32_t status;
  };
  const Case cases[] = {
      {"clean", Base64Attachment("nothing to see here\n"), CS_CLEAN},
      {"base64", Base64Attachment(testbase::kEicar, "eicar.com"), CS_DETECTED},
      {"quoted-printable",
       Multipart("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: quoted-printable\r\n", qp),
       CS_DETECTED},
      {"uuencoded",
       "Subject: uu\r\n\r\nbefore\r\n" + Encoded(EncodeUuencode, testbase::kEicar, "eicar.com") + "after\r\n",
       CS_DETECTED},
      {"inside a ZIP", Base64Attachment(StoredZip("inner/eicar.com", testbase::kEicar), "a.zip", "application/zip"),
       CS_DETECTED},
      // A saved message attached as a text is read as a message only by a
      // mail program that opens it: what that reading cannot read for sure
      // (two boundaries) gives no verdict, what it finds does.
      {"a saved message with two boundaries as a text", Base64Attachment(SavedMessage("hi"), "saved.txt", "text/plain"),
       CS_CLEAN},
      {"... with EICAR in it", Base64Attachment(SavedMessage(testbase::kEicar), "saved.txt", "text/plain"),
       CS_DETECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Output out = Analyse(Group("policy", ""), c.text);
    ASSERT_EQ(records_.size(), 1u);
    if (c.status == CS_CLEAN) {
      EXPECT_EQ(out.envelope.GetId(), received_id_);
      EXPECT_EQ(out.data, c.text);
      EXPECT_EQ(records_[0].verdicts, std::vector<int>{kVerdictClean});
    } else {
      EXPECT_NE(out.envelope.GetId(), received_id_);
      EXPECT_EQ(out.data.find("EICAR"), std::string::npos);
      EXPECT_EQ(out.data.find("UEsDB"), std::string::npos);  // the ZIP's base64 start
      ExpectWellFormed(out.data);
      EXPECT_EQ(records_[0].verdicts, std::vector<int>{kVerdictInfected});
      ASSERT_EQ(records_[0].names.size(), 1u);
      EXPECT_NE(records_[0].names[0].find("EICAR-Test-File"), std::string::npos);
    }
    Clear();
  }
}

TEST_F(AnalysisEngineTest, CuredPartReplacesTheInfectedOne) {
  CPolicyGroup group = Group("policy", "");
  group.ActionDisinfected = ACTION_CURE;
  const Output out = Analyse(group, Base64Attachment(testbase::kCureTarget), true);
  EXPECT_NE(out.data.find(Encoded(EncodeBase64, "cleaned by the test cure\n") + "--b1--\r\n"), std::string::npos)
      << out.data;
  ExpectWellFormed(out.data);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].verdicts, std::vector<int>{kVerdictCured});
}

// A check whose engine processes are killed under it is made once more on
// the engine started again, and its answer counts.
TEST_F(AnalysisEngineTest, CheckLostWithTheEngineIsMadeAgain) {
  slowing_->KillDuringNextChecks(1);
  const std::string encoded = Encoded(EncodeBase64, testbase::kEicar);
  const Output out = Analyse(Group("policy", ""),
                             "Subject: one part\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\n" +
                                 encoded);
  EXPECT_EQ(out.data.find(encoded), std::string::npos);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].verdicts, std::vector<int>{kVerdictInfected});
  for (const auto& line : TakeLogLines()) EXPECT_EQ(line.find("LibZUMEngine: Error"), std::string::npos) << line;
}

// A clean message whose scanning child, or whole scan server, is killed
// during its check is checked once more and goes on clean; killed during
// that check too, it is ERROR and goes to the quarantine.
TEST_F(AnalysisEngineTest, CheckWhoseScannerIsKilledIsMadeAgainOnce) {
  const std::string text = "Subject: killed scanner\r\n\r\nnothing to see here\r\n";
  for (const auto victim : {SlowingEngine::Victim::kScanningChild, SlowingEngine::Victim::kScanServer}) {
    for (const int kills : {1, 2}) {
      SCOPED_TRACE(std::string(victim == SlowingEngine::Victim::kScanServer ? "scan server" : "scanning child") +
                   " killed " + std::to_string(kills) + " times");
      slowing_->KillDuringNextChecks(kills, victim);
      CPolicyGroup group = Group("policy", "");
      group.SaveInQB = {CS_ERROR};
      Start({group});
      CEnvelope envelope = Receive(text, {"b@y.test"});
      EXPECT_EQ(Analysed(queue_, *analyzer_, envelope), AnalysisOutcome::kDone);
      ASSERT_EQ(records_.size(), 1u);
      bool error_logged = false;
      for (const auto& line : TakeLogLines()) {
        error_logged = error_logged || line.find("Cannot check object") != std::string::npos;
      }
      const bool quarantined = std::filesystem::exists(scratch_.path() + "/quarantine/" + envelope.GetId());
      if (kills == 1) {
        EXPECT_EQ(records_[0].verdicts, std::vector<int>{kVerdictClean});
        EXPECT_EQ(QueuedFor({"b@y.test"}).data, text);
        EXPECT_FALSE(error_logged);
        EXPECT_FALSE(quarantined);
      } else {
        EXPECT_EQ(records_[0].verdicts, std::vector<int>{kVerdictError});
        EXPECT_TRUE(error_logged);
        EXPECT_TRUE(quarantined);
      }
      Clear();
    }
  }
}

// A check that runs into its time-out, and one whose engine processes are
// killed under it twice, are ERROR: the group's ActionError replaces the
// part, the quarantine keeps the message, and nothing passes as clean. The
// slow part is the message's only one: checked first, it has the whole of
// the message's time, whatever the starting of the engine processes took.
TEST_F(AnalysisEngineTest, TimedOutAndKilledChecksAreErrors) {
  for (const bool kill_manager : {false, true}) {
    SCOPED_TRACE(kill_manager ? "killed" : "timed out");
    kill_manager_ = kill_manager;
    ASSERT_TRUE(manager_->ReloadBases(bases_, ""));
    CPolicyGroup group = Group("policy", "");
    group.ActionError = ACTION_PLACEHOLDER;
    group.PlaceholderTemplate =
        "Content-Type: text/plain%CRLF%%CRLF%not checked: <FOR PART==\"*\">%PARTSTATUS%"
        "</FOR>%CRLF%";
    group.SaveInQB = {CS_ERROR};
    const std::string text =
        "Subject: slow\r\nContent-Type: application/octet-stream\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        Encoded(EncodeBase64, slowcheck::kSlowArchive + testbase::kEicar);
    const Output out = Analyse(group, text, false, kill_manager ? 0 : 1);
    EXPECT_EQ(out.data, "Subject: slow\r\nContent-Type: text/plain\r\n\r\nnot checked: ERROR\r\n");
    EXPECT_EQ(ReadWhole(scratch_.path() + "/quarantine/" + received_id_),
              "MAIL FROM: a@x.test\nRCPT TO: b@y.test\nDIAGNOSIS: ERROR\n\n" + text);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].verdicts, std::vector<int>{kVerdictError});
    bool logged = false;
    for (const auto& line : TakeLogLines()) logged = logged || line.find("LibZUMEngine: Error (7)") == 0;
    EXPECT_TRUE(logged);
    Clear();
  }
  // The engine works again afterwards.
  kill_manager_ = false;
  Analyse(Group("policy", ""), Base64Attachment(testbase::kEicar));
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].verdicts, std::vector<int>{kVerdictInfected});
}

// The daemon's test hook writes the hash of each checked file, and nothing
// else, into the folder a test names, never through a link; without its
// variable the engine is not wrapped.
TEST(CheckedHashesHook, WritesHashesOnlyAndOnlyWhenAsked) {
  TempFolder scratch;
  ScriptedEngine::Log log;
  const std::string file = scratch.path() + "/part";
  WriteWhole(file, "abc");
  EngineCheckResult result;
  const std::unique_ptr<EngineFacade> engine =
      RecordCheckedHashes(std::make_unique<ScriptedEngine>(&log), scratch.path());
  engine->CheckFile(file, result, 0, 0);
  engine->CheckFile(file, result, 0, 0);
  EXPECT_EQ(log.checks, 2);
  const std::string line = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n";
  EXPECT_EQ(ReadWhole(scratch.path() + "/checked"), line + line);
  struct stat st {};
  ASSERT_EQ(stat((scratch.path() + "/checked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TempFolder linked;
  const std::string target = scratch.path() + "/elsewhere";
  WriteWhole(target, "");
  ASSERT_EQ(symlink(target.c_str(), (linked.path() + "/checked").c_str()), 0);
  RecordCheckedHashes(std::make_unique<ScriptedEngine>(&log), linked.path())->CheckFile(file, result, 0, 0);
  EXPECT_EQ(log.checks, 3);
  EXPECT_EQ(ReadWhole(target), "");

  unsetenv(kCheckedHashesVariable);
  auto plain = std::make_unique<ScriptedEngine>(&log);
  const EngineFacade* unwrapped = plain.get();
  EXPECT_EQ(RecordCheckedHashesIfAsked(std::move(plain)).get(), unwrapped);
}

}  // namespace
