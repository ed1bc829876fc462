// SpareFiles: queue files kept under spare names and taken again by new
// data and envelope files.
#include "gateway/queue/spare_files.h"

#include <unistd.h>

#include <cerrno>

#include "gateway/core/clock.h"
#include "gateway/queue/durable_file.h"

namespace {
// Never an id's length, so no spare name is ever taken for an id.
constexpr char kSparePrefix[] = "/~s";
constexpr int kNameAttempts = 4;

std::string FolderOfPath(const std::string& path) { return path.substr(0, path.rfind('/')); }
}  // namespace

void SpareFiles::SetLimit(size_t limit) {
  std::lock_guard guard(lock_);
  limit_ = limit;
}

bool SpareFiles::Keep(const std::string& path, bool empty) {
  {
    std::lock_guard guard(lock_);
    if (spares_.size() >= limit_) return false;
  }
  if (empty && truncate(path.c_str(), 0) != 0) return false;
  const std::string folder = FolderOfPath(path);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    uint64_t number;
    {
      std::lock_guard guard(lock_);
      number = next_++;
    }
    const std::string spare = folder + kSparePrefix + std::to_string(number);
    if (RenameNoReplace(path, spare)) {
      std::lock_guard guard(lock_);
      spares_.push_back({spare, NowMonotonicMs()});
      return true;
    }
    // A name left by an earlier process: try the next number.
    if (errno != EEXIST) return false;
  }
  return false;
}

std::optional<std::string> SpareFiles::Take(const std::string& folder) {
  std::lock_guard guard(lock_);
  // The newest first: its inode is the most likely to be in memory still.
  for (auto it = spares_.rbegin(); it != spares_.rend(); ++it) {
    if (FolderOfPath(it->path) != folder) continue;
    std::string path = std::move(it->path);
    spares_.erase(std::next(it).base());
    return path;
  }
  return std::nullopt;
}

SpareFiles::Taken SpareFiles::TakeAs(const std::string& path) {
  const std::optional<std::string> spare = Take(FolderOfPath(path));
  if (!spare) return Taken::kNone;
  if (RenameNoReplace(*spare, path)) return Taken::kYes;
  const int error = errno;
  unlink(spare->c_str());
  errno = error;
  return error == EEXIST ? Taken::kNameTaken : Taken::kFailed;
}

void SpareFiles::Trim(bool all) {
  std::deque<Spare> gone;
  {
    std::lock_guard guard(lock_);
    const int64_t now = NowMonotonicMs();
    while (!spares_.empty() && (all || now - spares_.front().kept_ms >= kIdleMs)) {
      gone.push_back(std::move(spares_.front()));
      spares_.pop_front();
    }
  }
  // One that cannot be removed now stays kept, and goes at a later trim:
  // a spare the pool forgot would stay in the folder until the next start.
  std::deque<Spare> left;
  for (Spare& spare : gone) {
    if (unlink(spare.path.c_str()) != 0 && errno != ENOENT) left.push_back(std::move(spare));
  }
  if (left.empty()) return;
  std::lock_guard guard(lock_);
  spares_.insert(spares_.begin(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
}
