#pragma once
// The engine proxy over CZUMEManager's facade.
#include "gateway/analysis/engine_proxy.h"

class CZUMEProxy : public CBasicAVProxy {
 public:
  using CBasicAVProxy::CBasicAVProxy;

  int32_t CheckFile(const std::string& path) override;
  // After a check that failed, the node says "ERROR" with no names: a part
  // that could not be checked never reads as clean in a template.
  void GetTemplateValues(vorn::lang_context& context, std::string& names) override;
  std::string LastReason() const override { return reason_; }
  void Reset() override;

  const EngineCheckResult& HeldResult() const { return result_; }

 private:
  void ClearNames();

  EngineCheckResult result_;
  bool failed_ = false;  // the last check could not be made
  std::string reason_;   // LastReason
};
