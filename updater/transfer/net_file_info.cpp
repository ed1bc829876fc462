// Request path splitting for the current file.
#include "updater/transfer/net_file_info.h"

// Cuts a request path at its last slash into a file name and a directory that begins and ends with
// a slash, refusing control characters and unusable names.
bool SplitRequestPath(const std::string& path, std::string* name, std::string* rpath) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  const size_t last = path.rfind('/');
  if (last == std::string::npos || last + 1 == path.size()) {
    *name = path;
    *rpath = "/";
  } else {
    *name = path.substr(last + 1);
    // Leading double slashes shrink to one: for "//a/b.txt" last is 3, start becomes 1, and rpath
    // is "/a/".
    size_t start = 0;
    while (start + 1 < last && path[start] == '/' && path[start + 1] == '/') ++start;
    const std::string directory = path.substr(start, last - start);
    if (directory.empty() || directory == "/") {
      *rpath = "/";
    } else {
      *rpath = (directory[0] == '/' ? "" : "/") + directory + "/";
    }
  }
  return !name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos;
}
