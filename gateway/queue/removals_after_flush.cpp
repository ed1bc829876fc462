// RemovalsAfterFlush: data files that go once a later flush of their
// folder has ended.
#include "gateway/queue/removals_after_flush.h"

#include <algorithm>

#include "gateway/core/clock.h"

// Numbers each path as it is handed over, so that a Mark taken before a flush separates the paths
// that flush covers from later ones. Due then gives out the covered paths of one folder and
// forgets them.
void RemovalsAfterFlush::Add(const std::string& folder, std::string path) {
  std::lock_guard guard(lock_);
  entries_.push_back({folder, std::move(path), next_++, NowMonotonicMs()});
}

uint64_t RemovalsAfterFlush::Mark() {
  std::lock_guard guard(lock_);
  return next_;
}

std::vector<std::string> RemovalsAfterFlush::Due(const std::string& folder, uint64_t mark) {
  std::vector<std::string> due;
  std::lock_guard guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // With mark 5, entries 0 to 4 qualify; number 5 came after the mark and waits for a later
    // flush.
    if (it->number < mark && it->folder == folder) {
      due.push_back(std::move(it->path));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

std::vector<std::string> RemovalsAfterFlush::Waiting(int64_t age_ms) {
  std::vector<std::string> folders;
  std::lock_guard guard(lock_);
  const int64_t now = NowMonotonicMs();
  for (const Entry& entry : entries_) {
    if (now - entry.added_ms < age_ms) continue;
    if (std::find(folders.begin(), folders.end(), entry.folder) == folders.end()) folders.push_back(entry.folder);
  }
  return folders;
}
