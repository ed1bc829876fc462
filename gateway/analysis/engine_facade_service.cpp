// ZumEngineFacade: the engine service's facade behind the bridge's
// interface.
#include "gateway/analysis/engine_facade_service.h"

#include "engine/service/zum_engine.h"
#include "gateway/analysis/engine_facade_record.h"
#include "gateway/analysis/engine_facade_retry.h"

namespace {
// Keeps ZumEngineError from reaching the bridge: RetryingEngine and CZUMEProxy catch EngineFailure
// and decide by its code, so a new method that reaches engine_ should go through Call as well.
class ZumEngineFacade : public EngineFacade {
 public:
  // New runs inside Call, so an error while the engine is being constructed is translated too.
  explicit ZumEngineFacade(const std::string& folder) : engine_(Call([&] { return New(folder); })) {}

  void SetSkanter(const std::string& database, int trust_days, int flag) override {
    Call([&] { engine_->SetSkanter(database, static_cast<int16_t>(trust_days), flag != 0); });
  }
  void Init() override {
    Call([&] { engine_->Init(); });
  }
  void LoadBases(const std::string* folder) override {
    Call([&] { folder == nullptr ? engine_->LoadBases() : engine_->LoadBases(*folder); });
  }
  EngineBasesSet LoadedBases() const override {
    // Does not use Call: an error here becomes an empty set, and its empty identity makes
    // CZUMEManager::ReportLoadedSet log nothing instead of failing the load.
    try {
      const ZumBasesInfo info = engine_->GetBasesInfo();
      return {info.year, info.month, info.day, info.records_count, engine_->GetBasesIdentity()};
    } catch (const ZumEngineError&) {
      return {};  // no bases of its own (network mode)
    }
  }
  void CheckFile(const std::string& path, EngineCheckResult& result, EngineCheckFlags flags,
                 uint32_t timeout_seconds) override {
    // The engine fills a local result, so when Call throws, the caller's result is left as it was.
    ZumCheckResult zum;
    Call([&] { engine_->CheckFile(path, zum, flags, static_cast<int32_t>(timeout_seconds)); });
    result.reserved = 0;
    result.code = zum.ResultCode;
    result.Warnings = std::move(zum.Warnings);
    result.VirusNames = std::move(zum.VirusNames);
    result.Suspicions = std::move(zum.Suspicions);
    result.CuredObjects = std::move(zum.CuredObjects);
  }

 private:
  static std::unique_ptr<ZUMEngine> New(const std::string& folder) {
    return std::make_unique<ZUMEngine>(ZUMEngine::kLocal, 0, folder);
  }
  // Returns whatever the callable returns, void included, which lets one helper serve both New and
  // the plain calls. Exceptions of other types pass through unchanged.
  template <typename F>
  static auto Call(F&& call) -> decltype(call()) {
    try {
      return call();
    } catch (const ZumEngineError& error) {
      throw EngineFailure(error.code(), error.message(), error.system_error());
    }
  }

  std::unique_ptr<ZUMEngine> engine_;
};
}  // namespace

std::unique_ptr<EngineFacade> MakeZumEngineFacade(const std::string& bases_folder) {
  return std::make_unique<ZumEngineFacade>(bases_folder);
}

EngineFactory ZumEngineFactory() {
  return [](const std::string& folder) {
    // The recorder is outermost, so a check that is retried still writes one hash line, not two.
    return RecordCheckedHashesIfAsked(RetryLostChecks(MakeZumEngineFacade(folder)));
  };
}
