// The receiver of asynchronous check results of the engine facade.
#pragma once

#include <cstdint>
#include <string>

#include "engine/service/zum_check_result.h"

class CheckDoneCallback {
 public:
  virtual ~CheckDoneCallback() = default;
  // Called once per request of the file id; `failed` when the connection to
  // the scanning child was lost before its reply (the result is then empty).
  virtual void OnCheckDone(const std::string& path, int32_t file_id, const ZumCheckResult& result, bool failed) = 0;
};
