// Folder of a path, the one answer for the whole tree: the part before the
// last "/", "/" for a path right under the root, "." for a bare name.
#pragma once

#include <string>

inline std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}
