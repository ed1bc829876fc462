// The facade's table of pending asynchronous checks, shared by the local and
// the network connection and keyed by file id: a second request for a file
// id already pending is merged into it and reported with it.
// Every function takes the facade's mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/service/zum_check_result.h"

class CheckDoneCallback;

struct PendingCheck {
  bool cancelled = false;
  int requests = 1;
  std::string path;
  int32_t request_id = 0;
  bool remote = false;  // sent to a remote daemon, else to a scanning child
};

namespace pending_checks {

// True when the file id was pending: one more request counted.
bool Merge(int32_t file_id);
void Add(int32_t file_id, PendingCheck check);
std::optional<PendingCheck> Take(int32_t file_id);
// The entry of a file id on the given side, when it is there.
std::optional<PendingCheck> Find(int32_t file_id, bool remote);
bool AnyLocal();
void Clear();

void SetCallback(CheckDoneCallback* callback);
// Tells the callback once per merged request of the entry.
void Report(const PendingCheck& check, int32_t file_id, const ZumCheckResult& result, bool failed);

}  // namespace pending_checks
