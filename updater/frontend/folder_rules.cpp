// Checks of the updater's folder layout.
#include "updater/frontend/folder_rules.h"

#include <sys/stat.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace {

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return WithTrailingSlash(path);
  return WithTrailingSlash(resolved);
}

// True when a and b (both ending in "/") are equal or one lies inside the other.
bool Overlap(const std::string& a, const std::string& b) {
  return a.compare(0, b.size(), b) == 0 || b.compare(0, a.size(), a) == 0;
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) return path;
  return WithTrailingSlash(cwd.get()) + path;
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
        return {i, "The " + folder.label + " folder " + folder.path + " overlaps the " + folders[j].label +
                       " folder " + folders[j].path};
      }
    }
  }
  return {0, ""};
}
