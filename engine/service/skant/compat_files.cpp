// The compatibility layer's search of a folder by mask and removal of what
// it finds.
#include "engine/service/skant/compat_files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/folder_walk.h"
#include "common/path.h"

namespace compat {
namespace {

struct Pattern {
  std::string folder;
  std::string mask;
};

Pattern SplitPattern(const std::string& pattern) {
  const size_t slash = pattern.rfind('/');
  return Pattern{FolderOf(pattern), slash == std::string::npos ? pattern : pattern.substr(slash + 1)};
}

}  // namespace

std::vector<std::string> FindFiles(const std::string& pattern) {
  const Pattern split = SplitPattern(pattern);
  std::vector<std::string> names;
  const UniqueFd folder(::open(split.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return names;
  ForEachEntry(folder.get(), [&](const char* name) {
    if (::fnmatch(split.mask.c_str(), name, 0) == 0) names.emplace_back(name);
    return true;
  });
  return names;
}

int DeleteMatchingFiles(const std::string& pattern) {
  const int dir_fd = ::open(SplitPattern(pattern).folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  int deleted = 0;
  for (const std::string& name : FindFiles(pattern)) {
    struct stat st {};
    // Relative to the folder opened once, so a folder swapped meanwhile
    // cannot redirect the removal.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++deleted;
  }
  ::close(dir_fd);
  return deleted;
}

}  // namespace compat
