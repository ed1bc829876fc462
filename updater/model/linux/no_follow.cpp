// Paths walked one folder at a time without following a link, and the file
// operations made relative to the folder reached.
#include "updater/model/no_follow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// The folder an operation acts in is opened for reading (fsync, readdir);
// the folders passed on the way need only be searched.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kRandomPart = 6;
constexpr int kTemporaryTries = 100;

// The components of a path; empty ones (repeated or trailing slashes) and
// "." are left out.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Opens the first count components of path as folders, from "/" for an
// absolute path and from the working folder otherwise; the last one opened
// is opened for reading.
UniqueFd Walk(std::string_view path, const std::vector<std::string_view>& parts, size_t count) {
  const char* start = !path.empty() && path.front() == '/' ? "/" : ".";
  UniqueFd current(::open(start, count == 0 ? kFolderFlags : kPassFlags));
  for (size_t i = 0; i < count && current.ok(); ++i) {
    const std::string name(parts[i]);
    current = UniqueFd(::openat(current.get(), name.c_str(), i + 1 == count ? kFolderFlags : kPassFlags));
  }
  return current;
}

char RandomCharacter(unsigned value) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return kAlphabet[value % (sizeof kAlphabet - 1)];
}

std::string RandomPart() {
  unsigned char bytes[kRandomPart] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the kernel's pool the clock still varies from try to try;
    // O_EXCL keeps a repeated name from doing harm.
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(::getpid()) << 16);
    for (unsigned char& byte : bytes) {
      byte = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005UL + 1442695040888963407UL;
    }
  }
  std::string part;
  for (unsigned char byte : bytes) part += RandomCharacter(byte);
  return part;
}

// The error an open refuses what the mode describes with.
int RefusalOf(mode_t mode) {
  if (S_ISLNK(mode)) return ELOOP;
  return S_ISDIR(mode) ? EISDIR : kNotRegularFile;
}

const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Opens name in folder without waiting, keeps it only when it is a regular
// file, and makes its descriptor blocking again; a link is followed only
// when follow says so.
UniqueFd OpenRegular(int folder, const char* name, int flags, mode_t mode, bool follow) {
  // Looked at first, so that a device or a FIFO already there is not even
  // opened; the fstat after the open decides, for what came meanwhile.
  struct stat st {};
  if (::fstatat(folder, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    errno = RefusalOf(st.st_mode);
    return UniqueFd();
  }
  // Without waiting: a FIFO planted under the name would hold root's run
  // (and its lock) for good.
  UniqueFd fd(::openat(folder, name, flags | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd.ok()) return fd;
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    errno = RefusalOf(st.st_mode);
    return UniqueFd();
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

bool RemoveIn(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR) return false;
  UniqueFd child(::openat(parent, name, kFolderFlags));
  if (!child.ok()) return errno == ENOENT;
  const bool emptied = EmptyFolder(child.get());
  return (::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && emptied;
}

}  // namespace

UniqueFd OpenFolder(std::string_view folder) {
  const std::vector<std::string_view> parts = Components(folder);
  return Walk(folder, parts, parts.size());
}

PathEntry OpenEntry(std::string_view path) {
  const std::vector<std::string_view> parts = Components(path);
  if (parts.empty()) return {Walk(path, parts, 0), "."};
  return {Walk(path, parts, parts.size() - 1), std::string(parts.back())};
}

bool StatNoFollow(std::string_view path, struct stat* st) {
  const PathEntry entry = OpenEntry(path);
  return entry.ok() && ::fstatat(entry.folder.get(), entry.name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

UniqueFd OpenFileAt(int folder, const char* name, int flags, mode_t mode) {
  return OpenRegular(folder, name, flags, mode, false);
}

UniqueFd OpenGivenFile(std::string_view path) {
  return OpenRegular(AT_FDCWD, std::string(path).c_str(), O_RDONLY, 0, true);
}

UniqueFd OpenNoFollow(std::string_view path, int flags, mode_t mode) {
  const PathEntry entry = OpenEntry(path);
  if (!entry.ok()) return UniqueFd();
  return OpenFileAt(entry.folder.get(), entry.name.c_str(), flags, mode);
}

const char* SpecialFileKind(std::string_view path) {
  struct stat st {};
  return StatNoFollow(path, &st) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) ? KindOf(st.st_mode) : nullptr;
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

const char* RefusalText(std::string_view path, int error) {
  const char* kind = RefusedKind(error);
  if (kind == nullptr || error == EISDIR) return kind;
  const char* now = SpecialFileKind(path);
  return now != nullptr ? now : kind;
}

bool UnlinkNoFollow(std::string_view path) {
  const PathEntry entry = OpenEntry(path);
  return entry.ok() && ::unlinkat(entry.folder.get(), entry.name.c_str(), 0) == 0;
}

bool RemoveFolderNoFollow(std::string_view path) {
  const PathEntry entry = OpenEntry(path);
  return entry.ok() && ::unlinkat(entry.folder.get(), entry.name.c_str(), AT_REMOVEDIR) == 0;
}

bool MakeFolderNoFollow(std::string_view path, mode_t mode) {
  const PathEntry entry = OpenEntry(path);
  return entry.ok() && ::mkdirat(entry.folder.get(), entry.name.c_str(), mode) == 0;
}

bool RenameNoFollow(std::string_view from, std::string_view to) {
  const PathEntry source = OpenEntry(from);
  if (!source.ok()) return false;
  const PathEntry target = OpenEntry(to);
  return target.ok() &&
         ::renameat(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str()) == 0;
}

UniqueFd CreateTemporaryIn(int folder, std::string_view prefix, std::string* name) {
  for (int i = 0; i < kTemporaryTries; ++i) {
    std::string candidate = std::string(prefix) + RandomPart();
    UniqueFd fd = OpenFileAt(folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd.ok()) {
      *name = std::move(candidate);
      return fd;
    }
    // The name is taken, by whatever stands there.
    if (errno != EEXIST && RefusedKind(errno) == nullptr) break;
  }
  return UniqueFd();
}

bool EmptyFolder(int folder) {
  // A description of its own: reading the folder must not move the offset
  // of the caller's descriptor.
  UniqueFd own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = own.ok() ? ::fdopendir(own.get()) : nullptr;
  if (dir == nullptr) return false;
  own.release();
  bool ok = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ok = RemoveIn(::dirfd(dir), entry->d_name) && ok;
  }
  ::closedir(dir);
  return ok;
}
