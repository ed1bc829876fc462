// LocalFile's file operations: open, read, write, size, remove, copy.
#include "updater/model/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/fd_io.h"
#include "common/file_writer.h"
#include "common/unique_fd.h"
#include "updater/model/no_follow.h"

namespace {

constexpr const char* kUnit = "local_file_common";

}  // namespace

LocalFile::LocalFile(const STRING& path, Log* log) : path_(path), log_(log) {}

LocalFile::~LocalFile() {
  if (open_) ::close(fd_);
}

void LocalFile::Fail(const char* unit, const char* text) const {
  if (log_ != nullptr) log_->Write(unit, kLogDiagnostic, "%s", text);
}

bool LocalFile::Create(int mode) {
  if (open_) Close();
  int flags = O_CLOEXEC;
  switch (mode) {
    case kCreateReadWrite:
      flags |= O_RDWR | O_CREAT;
      break;
    case kCreateAppend:
      flags |= O_RDWR | O_APPEND;
      break;
    default:
      flags |= O_RDONLY;
      break;
  }
  fd_ = OpenNoFollow(path_, flags, 0644).release();
  if (fd_ < 0) {
    Fail(kUnit, ("Failed to create local file " + path_).c_str());
    return false;
  }
  open_ = true;
  return true;
}

bool LocalFile::Open() {
  if (open_) Close();
  fd_ = OpenNoFollow(path_, O_RDONLY).release();
  if (fd_ < 0) {
    Fail(kUnit, ("Failed to create local file '" + path_ + "'").c_str());
    return false;
  }
  open_ = true;
  return true;
}

bool LocalFile::Close() {
  if (!open_) return false;
  if (::close(fd_) != 0 && errno != EINTR) {
    // Linux releases the descriptor even when close reports an error; keep
    // the state the callers expect but never close that number again.
    Fail(kUnit, ("Failed to close local file '" + path_ + "'").c_str());
    fd_ = -1;
    open_ = false;
    return false;
  }
  fd_ = -1;
  open_ = false;
  return true;
}

bool LocalFile::Write(const void* data, int len) {
  if (!open_) return false;
  if (len <= 0) return true;
  // A short write goes on with the rest: the caller takes true for all of it.
  if (!WriteAll(fd_, data, static_cast<size_t>(len))) {
    Fail(kUnit, ("Failed to write to local file '" + path_ + "'").c_str());
    return false;
  }
  return true;
}

int LocalFile::Read(void* buffer, int size) {
  if (!open_ || size <= 0) return 0;
  ssize_t n = ReadSome(fd_, static_cast<char*>(buffer), static_cast<size_t>(size));
  if (n < 0) {
    Fail(kUnit, ("Failed to read from local file '" + path_ + "'").c_str());
    return -1;
  }
  return static_cast<int>(n);
}

unsigned LocalFile::GetSize() {
  struct stat st {};
  if (open_ ? ::fstat(fd_, &st) != 0 : !StatNoFollow(path_, &st)) {
    Fail(kUnit, ("Failed to stat local file '" + path_ + "'").c_str());
    return 0;
  }
  return static_cast<unsigned>(st.st_size);
}

bool LocalFile::Unlink() {
  if (!UnlinkNoFollow(path_)) {
    Fail(kUnit, ("Failed to unlink local file '" + path_ + "'").c_str());
    return false;
  }
  return true;
}

bool LocalFile::Exists() const {
  // A link is no file of the folder: nothing here opens through it.
  const PathEntry entry = OpenEntry(path_);
  struct stat st {};
  return entry.ok() && ::fstatat(entry.folder.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISLNK(st.st_mode) && ::faccessat(entry.folder.get(), entry.name.c_str(), R_OK, 0) == 0;
}

bool LocalFile::CopyTo(const STRING& target) {
  if (!Exists()) {
    Fail(kUnit, ("Failed to copy local file (" + path_ + ") to '" + target + "', file does not exist").c_str());
    return false;
  }
  STRING destination = target;
  struct stat target_st {};
  if (StatNoFollow(target, &target_st) && S_ISDIR(target_st.st_mode)) {
    size_t slash = path_.rfind('/');
    destination += "/";
    destination += slash == std::string::npos ? path_ : STRING(path_.substr(slash + 1));
  }
  UniqueFd source = OpenNoFollow(path_, O_RDONLY);
  struct stat st {};
  if (source.get() < 0 || ::fstat(source.get(), &st) != 0) return false;
  const mode_t mode = st.st_mode & kCopyModeBits;
  FileWriter copy(OpenNoFollow(destination, O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (!copy.is_open()) return false;
  // An existing target keeps its old mode through O_CREAT; the copy must
  // carry the source's (an executable stays executable).
  if (::fchmod(copy.fd(), mode) != 0) return false;
  copy.CopyFrom(source.get());
  return copy.Close();
}
