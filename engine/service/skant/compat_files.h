// The folder search of the compatibility layer, as the checked-objects
// database needs it: the names of a folder that match a wildcard mask, and
// the removal of stale files so found.
#pragma once

#include <string>
#include <vector>

namespace compat {

// The entries of the folder part of `pattern` (what comes before its last
// "/"; "/" for an entry of the root, "." without any "/") whose names match
// its last component with fnmatch and no flags, in the folder's order.
// Empty when nothing matches or the folder cannot be read.
std::vector<std::string> FindFiles(const std::string& pattern);

// Deletes the regular files that FindFiles(pattern) names (never a folder,
// and a symbolic link only as the link); returns how many went.
int DeleteMatchingFiles(const std::string& pattern);

}  // namespace compat
