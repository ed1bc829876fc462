#include "engine/service/process/checked_file.h"

#include <fcntl.h>

namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

CheckedFile::CheckedFile(const std::string& path, bool for_cure) {
  constexpr int kFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (for_cure) fd_.reset(::open(path.c_str(), O_RDWR | kFlags));
  if (!fd_.ok()) fd_.reset(::open(path.c_str(), O_RDONLY | kFlags));
  regular_ = fd_.ok() && ::fstat(fd_.get(), &opened_) == 0 && S_ISREG(opened_.st_mode);
}

bool CheckedFile::Unchanged() const {
  struct stat now {};
  if (!regular_ || ::fstat(fd_.get(), &now) != 0) return false;
  return now.st_dev == opened_.st_dev && now.st_ino == opened_.st_ino && now.st_size == opened_.st_size &&
         SameTime(now.st_mtim, opened_.st_mtim) && SameTime(now.st_ctim, opened_.st_ctim);
}
