// The checked-objects database's files: trust, bounded locks, and the
// replacement of the database file.
#include "engine/service/skant/sfdb_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/file_open.h"
#include "common/file_writer.h"
#include "common/folder_walk.h"
#include "common/unique_fd.h"
#include "common/fd_io.h"
#include "common/path.h"

namespace skant {
namespace {

constexpr int kRetryPauseMs = 5;

void Pause() {
  const timespec pause{0, kRetryPauseMs * 1000000L};
  ::nanosleep(&pause, nullptr);
}

// Tries `attempt` until it succeeds or the bound has passed, by the clock:
// on a loaded machine each pause lasts longer than asked.
template <typename Attempt>
bool WithinBound(Attempt attempt) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSfdbLockWaitMs);
  for (;;) {
    if (attempt()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    Pause();
  }
}

bool SetLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The suffix mkostemp gives a new copy of the database: "." and six
// characters.
constexpr size_t kCopySuffix = 7;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Marks a new copy as being written (an exclusive flock held until it is
// renamed or removed) and checks it is still the file of that name: a
// copy found unmarked is the leftover of a save that was cut short.
bool MarkBeingWritten(int fd, const std::string& name) {
  struct stat held {
  }, named{};
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && ::lstat(name.c_str(), &named) == 0 &&
         SameFile(held, named);
}

// Removes entry `name` of the folder when it is a copy of ours nobody
// writes: a regular file of this user, not locked by a live save.
void RemoveIfLeftOver(int folder, const char* name) {
  struct stat named {};
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
      named.st_uid != ::geteuid()) {
    return;
  }
  const UniqueFd copy = OpenFileAt(folder, name, O_RDONLY);
  struct stat held {};
  if (!copy.ok() || ::flock(copy.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(copy.get(), &held) != 0) return;
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(held, named)) {
    ::unlinkat(folder, name, 0);
  }
}

}  // namespace

bool SfdbFileTrusted(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void SfdbReport(const std::string& text) {
  // Engine processes often have no terminal: the system log keeps it.
  std::fprintf(stderr, "%s\n", text.c_str());
  ::syslog(LOG_MAIL | LOG_WARNING, "%s", text.c_str());
}

std::string SfdbDistrust(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid == 0 && ::geteuid() != 0) return "it belongs to root, not to the engine's user";
  if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "users other than the engine's may write it";
  return {};
}

void SfdbRefuse(const std::string& path, const std::string& why) {
  SfdbReport("checked-objects database file " + path + " not used (" + why + "): files are scanned without it");
}

void SfdbRemoveLeftOverCopies(const std::string& path) {
  const std::string prefix = NameOf(path) + ".";
  const UniqueFd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return;
  ForEachEntry(folder.get(), [&](const char* name) {
    const size_t length = std::strlen(name);
    if (length == prefix.size() + kCopySuffix - 1 && std::strncmp(name, prefix.c_str(), prefix.size()) == 0) {
      RemoveIfLeftOver(folder.get(), name);
    }
    return true;
  });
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
    UniqueFd file = OpenFile(path, O_RDWR | O_CREAT, 0600);
    struct stat held {
    }, named{};
    if (!file.ok()) {
      // What stands there is named, as for one of another user.
      if (RefusedKind(errno) != nullptr && ::lstat(path.c_str(), &held) == 0) {
        SfdbRefuse(path, "a lock file that is not the engine's user's alone: " + SfdbDistrust(held));
      }
      return -1;
    }
    const int fd = file.release();
    if (::fstat(fd, &held) != 0 || !SfdbFileTrusted(held)) {
      SfdbRefuse(path, "a lock file that is not the engine's user's alone: " + SfdbDistrust(held));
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
    SfdbRefuse(path, "not replaced: " + SfdbDistrust(old));
    return false;
  }
  std::string fresh = path + ".XXXXXX";
  static_assert(sizeof ".XXXXXX" - 1 == kCopySuffix);
  FileWriter copy(UniqueFd(::mkostemp(fresh.data(), O_CLOEXEC)));
  if (!copy.is_open()) return false;
  // Marked until renamed (its lock goes with the close), so that no open
  // takes it for a leftover.
  bool ok =
      MarkBeingWritten(copy.fd(), fresh) && ::fchmod(copy.fd(), 0640) == 0 && copy.Write(data, size) && copy.Sync();
  ok = ok && ::rename(fresh.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(fresh.c_str());
    return false;
  }
  copy.Close();
  const int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}

}  // namespace skant
