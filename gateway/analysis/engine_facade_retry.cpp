// RetryingEngine: the bridge's one retry of a check the engine lost.
#include "gateway/analysis/engine_facade_retry.h"

#include "engine/service/zum_engine_error.h"
#include "gateway/core/clock.h"
#include "gateway/core/log.h"

namespace {

// Only CheckFile is tried twice; a failure in any other call goes straight to the caller.
class RetryingEngine : public EngineFacade {
 public:
  explicit RetryingEngine(std::unique_ptr<EngineFacade> engine) : engine_(std::move(engine)) {}

  void SetSkanter(const std::string& database, int trust_days, int flag) override {
    engine_->SetSkanter(database, trust_days, flag);
  }
  void Init() override { engine_->Init(); }
  void LoadBases(const std::string* folder) override { engine_->LoadBases(folder); }
  EngineBasesSet LoadedBases() const override { return engine_->LoadedBases(); }

  void CheckFile(const std::string& path, EngineCheckResult& result, EngineCheckFlags flags,
                 uint32_t timeout_seconds) override {
    // Taken before the call because a lost connection and an expired time-out both arrive as
    // kZeCommunication; only the time passed tells them apart.
    const int64_t start = NowMonotonicMs();
    try {
      engine_->CheckFile(path, result, flags, timeout_seconds);
      return;
    } catch (const EngineFailure& failure) {
      // With a time-out of 30, a loss after 12000 ms is retried, while one at 30000 ms or later
      // counts as timed out and is rethrown. With 0 there is no time-out to run into, so each
      // first loss is retried. The cast keeps the product out of 32-bit overflow.
      const bool timed_out =
          timeout_seconds != 0 && NowMonotonicMs() - start >= static_cast<int64_t>(timeout_seconds) * 1000;
      if (failure.code() != kZeCommunication || timed_out) throw;
      TraceMessage(kLogNotice, "LibZUMEngine: engine lost while checking %s; checking it again\n", path.c_str());
      LogMessage(kLogWarning, kLogChannelSystem,
                 "Anti-Virus engine: the process checking %s ended before it answered (killed or crashed): checking "
                 "it again on a new one.",
                 path.c_str());
    }
    // The first try may have left something in result, so the second starts from an empty one. It
    // runs outside the try block, with the full timeout_seconds again, and whatever it throws
    // reaches the caller.
    result = EngineCheckResult();
    engine_->CheckFile(path, result, flags, timeout_seconds);
  }

 private:
  std::unique_ptr<EngineFacade> engine_;
};

}  // namespace

std::unique_ptr<EngineFacade> RetryLostChecks(std::unique_ptr<EngineFacade> engine) {
  return std::make_unique<RetryingEngine>(std::move(engine));
}
