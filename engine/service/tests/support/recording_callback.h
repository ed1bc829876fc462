// A check-done callback that keeps every asynchronous result it is given.
#pragma once

#include <string>
#include <vector>

#include "engine/service/check_done_callback.h"

class RecordingCallback : public CheckDoneCallback {
 public:
  struct Done {
    std::string path;
    int32_t file_id;
    ZumCheckResult result;
    bool failed;
  };
  void OnCheckDone(const std::string& path, int32_t file_id, const ZumCheckResult& result, bool failed) override {
    done.push_back(Done{path, file_id, result, failed});
  }
  std::vector<Done> done;
};
