// A task's temporary files: their names, the engine's ownership of them,
// and their removal.
#include "gateway/queue/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/fd_io.h"
#include "common/file_open.h"

namespace {
// CTemporaryFileProducer numbers names in one folder and records them in paths_, while kept_ lists
// emptied files that can be used again. RemoveFile and RemoveAll offer a file to KeepForReuse and
// unlink it when that declines. RemoveAll also restarts the counter, so the next message gets the
// same names and CreateFile finds them in kept_. The engine's owner is one process-wide record,
// and until it is set the two ownership helpers change nothing and report success.
struct EngineFileOwner {
  bool set = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

EngineFileOwner& EngineOwner() {
  static EngineFileOwner owner;
  return owner;
}

// Frees a file's content without truncating it to nothing (see
// TempFileWriter): what it held reads as zero bytes.
bool PunchOut(const std::string& path) {
  UniqueFd fd = OpenFile(path, O_WRONLY);
  if (!fd.ok()) return false;
  const int64_t size = fd.size();
  bool ok = size >= 0;
  if (ok && size > 0) {
    // Linux takes PUNCH_HOLE only together with KEEP_SIZE, so a 5000-byte file stays 5000 bytes
    // long. Where punching is not supported the file is truncated instead; other errors fail the
    // call.
    ok = RetryInterrupted([&] { return fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, size); }) ==
             0 ||
         ((errno == EOPNOTSUPP || errno == ENOSYS) && RetryInterrupted([&] { return ftruncate(fd.get(), 0); }) == 0);
  }
  return fd.Close() && ok;
}

}  // namespace

void SetEngineFileOwner(uid_t uid, gid_t gid) { EngineOwner() = {true, uid, gid}; }

bool OpenFolderToEngineUser(const std::string& folder) {
  return !EngineOwner().set || chmod(folder.c_str(), 0711) == 0;
}

bool GiveToEngineUser(const std::string& file) {
  const EngineFileOwner& owner = EngineOwner();
  // lchown changes a symbolic link itself, not the file it points to.
  return !owner.set || lchown(file.c_str(), owner.uid, owner.gid) == 0;
}

int CreateTemporaryFile(const std::string& path) { return OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0600).release(); }

std::string CTemporaryFileProducer::MakeName(const std::string& prefix) {
  char number[16];
  // Counter 7 gives "007" and 1234 gives "1234"; 16 bytes hold the ten digits of the largest
  // 32-bit value.
  snprintf(number, sizeof number, "%03u", counter_);
  std::string path = folder_.FilePath(prefix + number);
  paths_.push_back(path);
  ++counter_;
  return path;
}

int CTemporaryFileProducer::CreateFile(const std::string& prefix, std::string& path) {
  path = MakeName(prefix);
  const auto kept = std::find(kept_.begin(), kept_.end(), path);
  if (kept == kept_.end()) return CreateTemporaryFile(path);
  // A file of its own folder that this producer made and kept.
  kept_.erase(kept);
  return OpenFile(path, O_RDWR).release();
}

bool CTemporaryFileProducer::KeepForReuse(const std::string& path) {
  if (kept_.size() >= reuse_limit_ || std::find(paths_.begin(), paths_.end(), path) == paths_.end()) return false;
  if (!PunchOut(path)) return false;
  // A name handed out again by MakeName alone is still in kept_ and must not be listed twice.
  if (std::find(kept_.begin(), kept_.end(), path) == kept_.end()) kept_.push_back(path);
  return true;
}

void CTemporaryFileProducer::RemoveFile(const std::string& path) {
  // A file kept by an earlier call has left paths_, so KeepForReuse would refuse it on a second
  // call and the unlink would leave kept_ naming a file that is gone.
  const bool kept_already = std::find(kept_.begin(), kept_.end(), path) != kept_.end() &&
                            std::find(paths_.begin(), paths_.end(), path) == paths_.end();
  if (!kept_already && !KeepForReuse(path)) folder_.Unlink(path);
  std::erase(paths_, path);
}

void CTemporaryFileProducer::RemoveAll() {
  for (const auto& path : paths_) {
    if (!KeepForReuse(path)) folder_.Unlink(path);
  }
  paths_.clear();
  counter_ = 0;
}
