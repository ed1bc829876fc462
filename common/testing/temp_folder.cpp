// Private test folders and their removal without following links.
#include "common/testing/temp_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

bool RemoveAt(int parent, const char* name);

// Removes what the open folder holds; takes ownership of fd.
bool EmptyFolder(int fd) {
  // From here the stream owns fd and closedir closes it; only when fdopendir fails is fd still
  // ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // RemoveAt stands before ok, so one failure does not keep the remaining entries from being
    // tried.
    ok = RemoveAt(::dirfd(dir), entry->d_name) && ok;
  }
  ::closedir(dir);
  return ok;
}

bool RemoveAt(int parent, const char* name) {
  struct stat st;
  // A link is reported as a link, not as the folder behind it, and so goes to the plain unlinkat
  // below. An entry already gone counts as removed.
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
  // The owner needs to list, enter and change the folder to empty it.
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, 0);
  // Should a link take the folder's place after the check above, O_NOFOLLOW makes this open fail.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // The result can be ignored: if anything is left inside, the removal of the folder itself fails
  // and reports it.
  EmptyFolder(fd);
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool RemoveTree(const std::string& path) { return !path.empty() && RemoveAt(AT_FDCWD, path.c_str()); }

TempFolder::TempFolder(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/";
  pattern.append(prefix).append(".XXXXXX");
  // mkdtemp replaces the six X in place, so after success pattern holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempFolder::~TempFolder() { RemoveTree(path_); }

std::string TempFolder::operator/(std::string_view name) const {
  std::string full = path_;
  full.append("/").append(name);
  return full;
}
