// The files of a checked-objects database on disk: the trust put in them,
// the lock file with its bounded locks, and the replacement of the database
// file by a new one.
//
// A database or lock file is used only when it is a regular file of the
// engine's own user that no other user (nor its group) may write: anyone else could plant a
// forged "clean" record or hold the lock. No lock is waited for longer than
// kSfdbLockWaitMs, whoever holds it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace skant {

inline constexpr int kSfdbLockWaitMs = 2000;

// A regular file of this process's effective user, not writable by its
// group or others.
bool SfdbFileTrusted(const struct stat& st);
// Why a file is not trusted, in plain words ("it is a symbolic link", "it
// belongs to root", "other users may write it"); empty when it is.
std::string SfdbDistrust(const struct stat& st);
// Writes a problem of the database to the system log and to stderr (which
// the daemon reads into its log).
void SfdbReport(const std::string& text);
// Reports why a file of the database is not used, and that checks go on
// without it.
void SfdbRefuse(const std::string& path, const std::string& why);
// Removes the new copies ("<database>.XXXXXX") that saves cut short (by a
// kill) left in the database's folder; a copy a live save is writing, or a
// file of another user, stays.
void SfdbRemoveLeftOverCopies(const std::string& path);

// The POSIX record lock over the whole lock file for one table operation:
// exclusive (F_WRLCK) or shared (F_RDLCK), given up after kSfdbLockWaitMs.
class SfdbTableLock {
 public:
  SfdbTableLock(int fd, short type);
  ~SfdbTableLock();
  SfdbTableLock(const SfdbTableLock&) = delete;
  SfdbTableLock& operator=(const SfdbTableLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Opens "<database>_Lock" and marks it in use with a shared flock; -1 when
// it cannot be opened, is not trusted, or is not had within the bound.
int SfdbOpenLockFile(const std::string& database_path);
// Drops the mark; the last user removes the lock file.
void SfdbReleaseLockFile(const std::string& database_path, int fd);

// Replaces the database file with these bytes: written to a new file in its
// folder, flushed, renamed over the old one and the folder flushed, so that
// an end at any moment leaves the old file or the new one whole. Refuses to
// replace anything but a trusted regular file.
bool SfdbReplaceFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace skant
