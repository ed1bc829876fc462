// Checks of the updater's folder layout.
#include "updater/frontend/folder_rules.h"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

namespace {

// The path with every symbolic link, "." and ".." resolved; empty when a
// folder on the way does not exist.
std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

std::string Canonical(const std::string& path) {
  const std::string resolved = Resolved(path);
  return WithTrailingSlash(resolved.empty() ? path : resolved);
}

bool HasDotComponent(const std::string& path) {
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// True when a and b (both ending in "/") are equal or one lies inside the other.
bool Overlap(const std::string& a, const std::string& b) {
  return a.compare(0, b.size(), b) == 0 || b.compare(0, a.size(), a) == 0;
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::string joined = path;
  if (path.front() != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (cwd == nullptr) return std::string();
    joined = WithTrailingSlash(cwd.get()) + path;
  }
  if (!HasDotComponent(joined)) return joined;
  // "." and ".." are resolved the way the kernel resolves them, through the
  // folders as they are; the last component stays as given, so that a
  // symbolic link there is still seen for what it is.
  std::string bare = WithTrailingSlash(joined);
  bare.pop_back();
  const size_t slash = bare.rfind('/');
  const std::string last = bare.substr(slash + 1);
  const bool whole = last == "." || last == "..";
  const std::string resolved = Resolved(whole ? bare : bare.substr(0, slash + 1));
  if (resolved.empty() || whole) return resolved;
  return WithTrailingSlash(resolved) + last;
}

std::string WithTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != "/") path += "/";
  return path;
}

FolderFault CheckFolderLayout(const std::string& bases, const std::vector<NamedFolder>& folders) {
  const std::string basesReal = Canonical(bases);
  std::vector<std::string> real(folders.size());
  for (size_t i = 0; i < folders.size(); ++i) {
    const NamedFolder& folder = folders[i];
    if (folder.path.empty()) continue;
    const std::string path = WithTrailingSlash(folder.path);
    const std::string bare = path.size() > 1 ? path.substr(0, path.size() - 1) : path;
    struct stat st;
    if (::lstat(bare.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return {i, "The " + folder.label + " folder " + folder.path + " is a symbolic link"};
    }
    real[i] = Canonical(path);
    if (real[i] == "/") return {i, "The " + folder.label + " folder may not be /"};
    if (Overlap(real[i], basesReal)) {
      return {i, "The " + folder.label + " folder " + folder.path + " overlaps the bases folder " + bases};
    }
    for (size_t j = 0; j < i; ++j) {
      if (!real[j].empty() && Overlap(real[i], real[j])) {
        return {i, "The " + folder.label + " folder " + folder.path + " overlaps the " + folders[j].label + " folder " +
                       folders[j].path};
      }
    }
  }
  return {0, ""};
}
