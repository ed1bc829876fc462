// Folders opened one component at a time and listed by descriptors.
#include "common/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fd_io.h"

namespace {

// The folder an operation acts in is opened for reading (fsync, listing);
// the folders passed on the way need only be searched.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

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
  UniqueFd current(OpenAtRetrying(AT_FDCWD, start, count == 0 ? kFolderFlags : kPassFlags));
  for (size_t i = 0; i < count && current.ok(); ++i) {
    const std::string name(parts[i]);
    current = UniqueFd(OpenAtRetrying(current.get(), name.c_str(), i + 1 == count ? kFolderFlags : kPassFlags));
  }
  return current;
}

}  // namespace

bool RemoveAt(int parent, const char* name) {
  if (RetryInterrupted([&] { return ::unlinkat(parent, name, 0); }) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR) return false;
  const UniqueFd child = OpenFolderAt(parent, name);
  if (!child.ok()) return errno == ENOENT;
  const bool emptied = EmptyFolder(child.get());
  return (RetryInterrupted([&] { return ::unlinkat(parent, name, AT_REMOVEDIR); }) == 0 || errno == ENOENT) && emptied;
}

UniqueFd OpenFolderAt(int folder, const char* name) { return UniqueFd(OpenAtRetrying(folder, name, kFolderFlags)); }

UniqueFd OpenFolder(std::string_view folder) {
  // An empty path names no folder: read as the working folder, a setting
  // left empty would hand that folder to whoever empties what it opens.
  if (folder.empty()) {
    errno = ENOENT;
    return UniqueFd();
  }
  const std::vector<std::string_view> parts = Components(folder);
  return Walk(folder, parts, parts.size());
}

PathEntry OpenEntry(std::string_view path) {
  const std::vector<std::string_view> parts = Components(path);
  if (parts.empty()) return {Walk(path, parts, 0), "."};
  return {Walk(path, parts, parts.size() - 1), std::string(parts.back())};
}

bool ForEachEntry(int folder, const std::function<bool(const char* name)>& visit) {
  UniqueFd own(OpenAtRetrying(folder, ".", kFolderFlags));
  DIR* dir = own.ok() ? ::fdopendir(own.get()) : nullptr;
  if (dir == nullptr) return false;
  own.release();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (!visit(entry->d_name)) {
      errno = 0;
      break;
    }
  }
  const int error = errno;
  ::closedir(dir);
  errno = error;
  return error == 0;
}

bool EmptyFolder(int folder, const char* keep) {
  bool ok = true;
  const bool listed = ForEachEntry(folder, [&](const char* name) {
    if (keep == nullptr || std::strcmp(name, keep) != 0) ok = RemoveAt(folder, name) && ok;
    return true;
  });
  return listed && ok;
}
