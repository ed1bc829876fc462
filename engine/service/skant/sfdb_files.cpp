#include "engine/service/skant/sfdb_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "engine/service/ipc/fd_io.h"

namespace skant {
namespace {

constexpr int kRetryPauseMs = 5;

void Pause() {
  const timespec pause{0, kRetryPauseMs * 1000000L};
  ::nanosleep(&pause, nullptr);
}

// Tries `attempt` until it succeeds or the bound has passed.
template <typename Attempt>
bool WithinBound(Attempt attempt) {
  for (int waited = 0;; waited += kRetryPauseMs) {
    if (attempt()) return true;
    if (waited >= kSfdbLockWaitMs) return false;
    Pause();
  }
}

bool SetLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool SfdbFileTrusted(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & S_IWOTH) == 0;
}

void SfdbRefuse(const std::string& path, const char* why) {
  std::fprintf(stderr, "checked-objects database file %s not used: %s\n", path.c_str(), why);
}

SfdbTableLock::SfdbTableLock(int fd, short type) : fd_(fd) {
  held_ = WithinBound([&] { return SetLock(fd_, type); });
}

SfdbTableLock::~SfdbTableLock() {
  if (held_) SetLock(fd_, F_UNLCK);
}

int SfdbOpenLockFile(const std::string& database_path) {
  const std::string path = database_path + "_Lock";
  if (path.size() > 4095) return -1;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) return -1;
    struct stat held {}, named{};
    if (::fstat(fd, &held) != 0 || !SfdbFileTrusted(held)) {
      SfdbRefuse(path, "the lock file is not a file of the engine's user alone");
      ::close(fd);
      return -1;
    }
    if (!WithinBound([&] { return ::flock(fd, LOCK_SH | LOCK_NB) == 0; })) {
      SfdbRefuse(path, "the lock file stays locked");
      ::close(fd);
      return -1;
    }
    // A lock file deleted by the last user meanwhile is opened again.
    if (::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino && held.st_dev == named.st_dev) return fd;
    ::close(fd);
  }
  return -1;
}

void SfdbReleaseLockFile(const std::string& database_path, int fd) {
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::unlink((database_path + "_Lock").c_str());
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
}

bool SfdbReplaceFile(const std::string& path, const uint8_t* data, size_t size) {
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0 && !SfdbFileTrusted(old)) {
    SfdbRefuse(path, "not replaced: not a file of the engine's user alone");
    return false;
  }
  std::string fresh = path + ".XXXXXX";
  const int fd = ::mkostemp(fresh.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0640) == 0 && WriteAllFd(fd, data, size) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(fresh.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(fresh.c_str());
    return false;
  }
  const int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}

}  // namespace skant
