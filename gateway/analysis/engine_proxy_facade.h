#pragma once
// The engine proxy over CZUMEManager's facade.
#include "gateway/analysis/engine_proxy.h"
#include "gateway/analysis/engine_verdict.h"

class CZUMEProxy : public CBasicAVProxy {
 public:
  using CBasicAVProxy::CBasicAVProxy;

  int32_t CheckFile(const std::string& path) override;
  // After a check that failed, the node says "ERROR" with no names: a part
  // that could not be checked never reads as clean in a template.
  void GetTemplateValues(vorn::lang_context& context, std::string& names) override;
  std::string LastReason() const override { return last_.reason; }
  bool LastFailed() const override { return last_.failed; }
  bool LastDamage() const override { return !last_.failed && VerdictOfEngineResult(last_.result.code).damage; }
  int LastSystemError() const override { return last_.system_error; }
  void Reset() override;
  void KeepLast() override { kept_ = last_; }
  void RestoreKept() override { last_ = kept_; }

  const EngineCheckResult& HeldResult() const { return last_.result; }

 private:
  void ClearNames();

  struct Answer {
    EngineCheckResult result;
    bool failed = false;   // the check could not be made
    std::string reason;    // LastReason
    int system_error = 0;  // LastSystemError
  };
  Answer last_;
  Answer kept_;
};
