// The table of pending asynchronous checks: merged requests and the
// callback that reports each.
#include "engine/service/facade/pending_checks.h"

#include <map>

#include "engine/service/check_done_callback.h"
#include "engine/service/facade/facade_lock.h"

namespace pending_checks {
namespace {

// Keeps one entry per file id from the sending of an asynchronous check until its reply or
// cancellation takes it out. A sender tries Merge first and calls Add only when that fails,
// holding the facade's mutex across both. The reply side takes the entry and passes it to Report.
// The map is allocated once and never destroyed, so it stays usable during process exit.
std::map<int32_t, PendingCheck>& Table() {
  static auto* table = new std::map<int32_t, PendingCheck>;
  return *table;
}

CheckDoneCallback* g_callback = nullptr;

}  // namespace

bool Merge(int32_t file_id) {
  FacadeLock lock;
  auto it = Table().find(file_id);
  if (it == Table().end()) return false;
  ++it->second.requests;
  return true;
}

void Add(int32_t file_id, PendingCheck check) {
  FacadeLock lock;
  // Replaces an entry already there, along with its request count.
  Table()[file_id] = std::move(check);
}

std::optional<PendingCheck> Take(int32_t file_id) {
  FacadeLock lock;
  auto it = Table().find(file_id);
  if (it == Table().end()) return std::nullopt;
  PendingCheck check = std::move(it->second);
  Table().erase(it);
  return check;
}

std::optional<PendingCheck> Find(int32_t file_id, bool remote) {
  FacadeLock lock;
  auto it = Table().find(file_id);
  if (it == Table().end() || it->second.remote != remote) return std::nullopt;
  // Returns a copy; changing it does not change the table.
  return it->second;
}

bool AnyLocal() {
  FacadeLock lock;
  for (const auto& [id, check] : Table()) {
    if (!check.remote) return true;
  }
  return false;
}

void Clear() {
  FacadeLock lock;
  Table().clear();
}

void SetCallback(CheckDoneCallback* callback) {
  FacadeLock lock;
  g_callback = callback;
}

void Report(const PendingCheck& check, int32_t file_id, const ZumCheckResult& result, bool failed) {
  CheckDoneCallback* callback;
  {
    // Only the pointer is read under this lock, so the callback does not run inside it.
    FacadeLock lock;
    callback = g_callback;
  }
  if (callback == nullptr) return;
  for (int i = 0; i < check.requests; ++i) callback->OnCheckDone(check.path, file_id, result, failed);
}

}  // namespace pending_checks
