// Opening a file relative to a folder without waiting, and the refusal of
// what was not asked for.
#include "common/file_open.h"

#include <unistd.h>

#include <cstring>

#include "common/fd_io.h"

namespace {

enum OpenRule : unsigned {
  kFollowLinks = 1u << 0,
  // Devices and FIFOs are kept when they open without waiting.
  kAcceptSpecial = 1u << 1,
};

// The status flags F_SETFL sets besides O_NONBLOCK.
constexpr int kSettableStatus = O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME;

// The error a refusal of what the mode describes fails with; 0 when the
// rule keeps it.
int RefusalOf(mode_t mode, unsigned rule) {
  if (S_ISREG(mode)) return 0;
  if (S_ISLNK(mode)) return ELOOP;
  if (S_ISDIR(mode)) return EISDIR;
  return (rule & kAcceptSpecial) != 0 && !S_ISSOCK(mode) ? 0 : kNotRegularFile;
}

UniqueFd Refuse(mode_t mode, int error, const char** kind) {
  if (kind != nullptr) *kind = FileKindText(mode);
  errno = error;
  return UniqueFd();
}

UniqueFd OpenChecked(int folder, const char* name, int flags, mode_t mode, unsigned rule, const char** kind) {
  if (kind != nullptr) *kind = nullptr;
  const bool follow = (rule & kFollowLinks) != 0;
  // What stands at the name is refused as its kind.
  const auto refused = [&](struct stat* st) {
    return ::fstatat(folder, name, st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && RefusalOf(st->st_mode, rule) != 0;
  };
  struct stat st {};
  // Looked at first, so that a device or a FIFO already there is not even
  // opened; the fstat after the open decides, for what came meanwhile. An
  // exclusive create opens nothing that was there: what stood at the name is
  // looked at only when it failed.
  const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  if (!exclusive && refused(&st)) return Refuse(st.st_mode, RefusalOf(st.st_mode, rule), kind);
  const int extra = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  UniqueFd fd(OpenAtRetrying(folder, name, flags | extra, mode));
  if (!fd.ok()) {
    const int error = errno;
    if (exclusive && error == EEXIST && refused(&st)) return Refuse(st.st_mode, RefusalOf(st.st_mode, rule), kind);
    // O_NOFOLLOW's own answer for a link, kept as every other refusal.
    if (error == ELOOP && kind != nullptr && !follow) *kind = FileKindText(S_IFLNK);
    errno = error;
    return fd;
  }
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (const int error = RefusalOf(st.st_mode, rule); error != 0) return Refuse(st.st_mode, error, kind);
  // O_NONBLOCK changes no read or write of a regular file, which keeps it
  // (a call saved on every open). A device or a FIFO kept by the rule, once
  // it opened without waiting, is made blocking for its readers and
  // writers: the status flags asked for, which are all F_SETFL changes
  // besides O_NONBLOCK.
  if (S_ISREG(st.st_mode) || (flags & O_NONBLOCK) != 0) return fd;
  if (::fcntl(fd.get(), F_SETFL, flags & kSettableStatus) != 0) return UniqueFd();
  return fd;
}

}  // namespace

UniqueFd OpenFileAt(int folder, const char* name, int flags, mode_t mode, const char** kind) {
  return OpenChecked(folder, name, flags, mode, 0, kind);
}

UniqueFd OpenFile(const std::string& path, int flags, mode_t mode, const char** kind) {
  return OpenChecked(AT_FDCWD, path.c_str(), flags, mode, 0, kind);
}

UniqueFd OpenGivenFile(const std::string& path, int flags, mode_t mode, const char** kind) {
  return OpenChecked(AT_FDCWD, path.c_str(), flags, mode, kFollowLinks, kind);
}

UniqueFd OpenGivenOutput(const std::string& path, int flags, mode_t mode) {
  return OpenChecked(AT_FDCWD, path.c_str(), flags, mode, kFollowLinks | kAcceptSpecial, nullptr);
}

const char* FileKindText(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

const char* RefusedKind(int error) {
  switch (error) {
    case ELOOP:
      return "a symbolic link";
    case EISDIR:
      return "a folder";
    case kNotRegularFile:
      return "not a regular file";
    default:
      return nullptr;
  }
}

std::string OpenErrorText(int error) {
  if (error == kNotRegularFile) return "it is not a regular file";
  char buffer[256];
  // The GNU strerror_r returns the text, in the buffer or in static storage.
  return strerror_r(error, buffer, sizeof buffer);
}
