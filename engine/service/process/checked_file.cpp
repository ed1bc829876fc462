// CheckedFile: the one open of a checked file, and whether it changed under
// the check.
#include "engine/service/process/checked_file.h"

#include <fcntl.h>

#include "common/file_open.h"

namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

CheckedFile::CheckedFile(const std::string& path, bool for_cure) {
  // The path is the caller's to name, links and all, as a file it gives.
  if (for_cure) fd_ = OpenGivenFile(path, O_RDWR);
  if (!fd_.ok()) fd_ = OpenGivenFile(path, O_RDONLY);
  regular_ = fd_.ok() && ::fstat(fd_.get(), &opened_) == 0;
}

bool CheckedFile::Unchanged() const {
  struct stat now {};
  if (!regular_ || ::fstat(fd_.get(), &now) != 0) return false;
  return now.st_dev == opened_.st_dev && now.st_ino == opened_.st_ino && now.st_size == opened_.st_size &&
         SameTime(now.st_mtim, opened_.st_mtim) && SameTime(now.st_ctim, opened_.st_ctim);
}
