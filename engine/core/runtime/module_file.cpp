#include "engine/core/runtime/module_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/file/system_failure.h"

namespace rt {

FdModuleFile::~FdModuleFile() {
  if (fd_ >= 0) close(fd_);
}

int64_t FdModuleFile::read(void* buffer, uint32_t count) {
  ssize_t done;
  do done = ::read(fd_, buffer, count);
  while (done < 0 && errno == EINTR);
  if (done < 0) zumio::NoteSystemFailure(errno);
  return done;
}

int64_t FdModuleFile::write(const void* buffer, uint32_t count) {
  ssize_t done;
  do done = ::write(fd_, buffer, count);
  while (done < 0 && errno == EINTR);
  if (done < 0) zumio::NoteSystemFailure(errno);
  return done;
}

int64_t FdModuleFile::seek(int64_t offset, int origin) {
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) return -1;
  return lseek(fd_, offset, whence);
}

int64_t FdModuleFile::size() {
  struct stat st;
  return fstat(fd_, &st) == 0 ? st.st_size : -1;
}

bool FdModuleFile::truncate(uint32_t length) { return ftruncate(fd_, length) == 0; }

uint32_t FileTable::attach(ModuleFile* file) {
  if (next_ == 0) next_ = 1;
  while (files_.count(next_) != 0) ++next_;
  files_.emplace(next_, file);
  return next_++;
}

ModuleFile* FileTable::get(uint32_t handle) const {
  auto it = files_.find(handle);
  return it == files_.end() ? nullptr : it->second;
}

}  // namespace rt
