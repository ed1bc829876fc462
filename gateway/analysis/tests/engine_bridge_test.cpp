// The engine bridge: check flags, result codes and their statuses, failed
// checks, template values, the manager's loads, and the one retry.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/service/zum_engine_error.h"
#include "gateway/core/tests/support/fake_clock.h"
#include "gateway/analysis/check_status_names.h"
#include "gateway/analysis/engine_facade_retry.h"
#include "gateway/analysis/tests/analysis_test_support.h"
#include "gateway/analysis/engine_manager_facade.h"
#include "gateway/analysis/engine_proxy_facade.h"
#include "template/lang_context.h"

namespace {

TEST(EngineBridgeTest, CheckFlagsFromOptions) {
  struct Case {
    CheckOptions options;
    EngineCheckFlags flags;
  };
  const Case cases[] = {
      {{0, 0, 0}, 0x1C82}, {{1, 1, 1}, 0x1FC4}, {{1, 0, 1}, 0x1E84}, {{1, 1, 0}, 0x1FC2}, {{0, 1, 0}, 0x1DC2},
  };
  for (const auto& c : cases) EXPECT_EQ(MakeCheckFlags(c.options), c.flags);
}

TEST(EngineBridgeTest, EngineResultCodesMapToStatuses) {
  const std::pair<int32_t, int32_t> cases[] = {
      {0, CS_CLEAN},     {1, CS_DETECTED},  {2, CS_CURED},     {3, CS_DETECTED}, {4, CS_DETECTED},
      {5, CS_SUSPICION}, {6, CS_SUSPICION}, {7, CS_PROTECTED}, {8, CS_ERROR},    {9, CS_DETECTED},
      {10, CS_ERROR},    {11, CS_ERROR},    {-1, CS_ERROR},
  };
  for (const auto& [code, status] : cases) {
    EngineCheckResult result;
    result.code = code;
    EXPECT_EQ(MapEngineResult(&result), status) << code;
  }
  EXPECT_EQ(MapEngineResult(nullptr), CS_ERROR);
  EXPECT_EQ(GetStatusName(CS_DETECTED), "DETECTED");
  EXPECT_STREQ(StatusWord(CS_DETECTED), "INFECTED");
  EXPECT_EQ(GetStatusName(7), "");
}

TEST(EngineBridgeTest, ProxyWithoutEngineIsErrorAndSilent) {
  ScriptedManager manager(false);
  CZUMEProxy proxy(&manager, CheckOptions{}, 10);
  TakeLogLines();
  EXPECT_EQ(proxy.CheckFile("/nonexistent"), CS_ERROR);
  EXPECT_TRUE(TakeLogLines().empty());
  vorn::lang_context context;
  std::string names;
  proxy.GetTemplateValues(context, names);
  ASSERT_EQ(context.children.size(), 1u);
  EXPECT_EQ(context.children[0].value, "ERROR");
}

// A check that fails (a killed scanner, a time-out) is ERROR, logged with the
// engine's code, and its template values never say CLEAN.
TEST(EngineBridgeTest, FailedCheckIsErrorEverywhere) {
  ScriptedManager manager;
  CZUMEProxy proxy(&manager, CheckOptions{}, 10);
  const std::string path = ::testing::TempDir() + "/bridge_dies.txt";
  std::ofstream(path) << "ENGINE-DIES";
  TakeLogLines();
  proxy.Reset();
  EXPECT_EQ(proxy.CheckFile(path), CS_ERROR);
  EXPECT_TRUE(HasLine(TakeLogLines(), "LibZUMEngine: Error (7): Cannot check object " + path + "."));
  vorn::lang_context context;
  std::string names;
  proxy.GetTemplateValues(context, names);
  ASSERT_EQ(context.children.size(), 1u);
  EXPECT_EQ(context.children[0].value, "ERROR");
  std::ofstream(path) << "NO-VERDICT";
  EXPECT_EQ(proxy.CheckFile(path), CS_ERROR);
}

TEST(EngineBridgeTest, TemplateValuesListNamesInOrder) {
  ScriptedManager manager;
  CZUMEProxy proxy(&manager, CheckOptions{}, 10);
  const std::string path = ::testing::TempDir() + "/bridge_eicar.txt";
  std::ofstream(path) << kEicar;
  ASSERT_EQ(proxy.CheckFile(path), CS_DETECTED);
  // Two detections and a cured object, as the engine would list them.
  const_cast<EngineCheckResult&>(proxy.HeldResult()).VirusNames.push_back("Second");
  const_cast<EngineCheckResult&>(proxy.HeldResult()).CuredObjects.push_back("Cured");
  vorn::lang_context context;
  std::string names;
  proxy.GetTemplateValues(context, names);
  ASSERT_EQ(context.children.size(), 1u);
  const vorn::lang_context& node = context.children[0];
  EXPECT_EQ(node.name, "SCAN_RESULT");
  EXPECT_EQ(node.value, "INFECTED");
  ASSERT_EQ(node.children.size(), 3u);
  EXPECT_EQ(node.children[0].name, "VIRUS_NAME");
  EXPECT_EQ(node.children[1].get_var("VIRUS_NAME"), "Second");
  EXPECT_EQ(node.children[2].name, "CURED_OBJECT");
  EXPECT_EQ(names, "EICAR-Test-File, Second, Cured");

  // CLEAN shows no names, whatever the lists hold.
  const_cast<EngineCheckResult&>(proxy.HeldResult()).code = 0;
  vorn::lang_context clean;
  std::string none;
  proxy.GetTemplateValues(clean, none);
  EXPECT_EQ(clean.children.at(0).value, "CLEAN");
  EXPECT_TRUE(clean.children.at(0).children.empty());
  EXPECT_EQ(none, "");
}

TEST(EngineBridgeTest, ManagerInitAndReload) {
  ScriptedEngine::Log log;
  bool fail_load = false;
  CZUMEManager manager([&](const std::string& folder) {
    log.calls.push_back("new " + folder);
    auto engine = std::make_unique<ScriptedEngine>(&log);
    engine->fail_load = fail_load;
    return engine;
  });
  TakeLogLines();
  ASSERT_TRUE(manager.Init("/bases", ""));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"new /bases", "Init", "LoadBases"}));
  EXPECT_TRUE(HasLine(TakeLogLines(), "Anti-Virus Engine initialized."));

  log.calls.clear();
  ASSERT_TRUE(manager.ReloadBases("/other", "/db"));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"new /other", "SetSkanter /db 14 1", "Init", "LoadBases /other"}));

  // A reload whose bases fail keeps the new engine; checks then fail with
  // the engine's error until a reload succeeds.
  fail_load = true;
  EXPECT_FALSE(manager.ReloadBases("/bad", ""));
  EXPECT_TRUE(HasLine(TakeLogLines(), "Cannot initialize Anti-Virus Engine. Error (4): bases."));
  EXPECT_NE(manager.GetEngine(), nullptr);
  EXPECT_TRUE(manager.Done());
  EXPECT_EQ(manager.GetEngine(), nullptr);

  CZUMEManager broken([](const std::string&) -> std::unique_ptr<EngineFacade> { throw EngineFailure(1, "second"); });
  EXPECT_FALSE(broken.Init("/bases"));
  EXPECT_EQ(broken.GetEngine(), nullptr);
}

}  // namespace

namespace {

// Fails the first checks as the engine does when its processes die under a
// check (or with another code), then finds something; a failure may take
// its time on the clock.
class DyingEngine : public EngineFacade {
 public:
  DyingEngine(int failures, int code, FakeClock& clock, int64_t failure_ms)
      : failures_(failures), code_(code), clock_(clock), failure_ms_(failure_ms) {}
  void SetSkanter(const std::string&, int, int) override {}
  void Init() override {}
  void LoadBases(const std::string*) override {}
  void CheckFile(const std::string&, EngineCheckResult& result, EngineCheckFlags, uint32_t) override {
    ++calls;
    result.VirusNames.push_back("left over");
    if (calls <= failures_) {
      clock_.AdvanceMs(failure_ms_);
      throw EngineFailure(code_, "lost");
    }
    result = EngineCheckResult();
    result.code = 1;
    result.VirusNames.push_back("Found");
  }
  int calls = 0;

 private:
  int failures_;
  int code_;
  FakeClock& clock_;
  int64_t failure_ms_;
};

// A check whose engine processes died is made once more on the engine that
// was started again; a check that ran into its time-out, a second loss and
// other failures are not.
TEST(EngineBridgeTest, ChecksLostWithTheEngineAreMadeOnceMore) {
  struct Case {
    const char* what;
    int failures;
    int code;
    int64_t failure_ms;
    int calls;
    bool found;
  };
  const Case cases[] = {
      {"lost once", 1, kZeCommunication, 100, 2, true},
      {"lost twice", 2, kZeCommunication, 100, 2, false},
      {"lost at the time-out", 1, kZeCommunication, 10000, 1, false},
      {"interrupted", 1, kZeInterrupted, 100, 1, false},
      {"no failure", 0, 0, 0, 1, true},
  };
  FakeClock clock;
  SetCurrentClock(&clock);
  for (const Case& c : cases) {
    auto owned = std::make_unique<DyingEngine>(c.failures, c.code, clock, c.failure_ms);
    DyingEngine& dying = *owned;
    const std::unique_ptr<EngineFacade> engine = RetryLostChecks(std::move(owned));
    EngineCheckResult result;
    bool found = false;
    try {
      engine->CheckFile("/x", result, 0, 10);
      found = true;
    } catch (const EngineFailure& failure) {
      EXPECT_EQ(failure.code(), c.code) << c.what;
    }
    EXPECT_EQ(found, c.found) << c.what;
    EXPECT_EQ(dying.calls, c.calls) << c.what;
    if (found) {
      EXPECT_EQ(result.VirusNames, std::vector<std::string>{"Found"}) << c.what;
    }
  }
  SetCurrentClock(nullptr);
}

}  // namespace
