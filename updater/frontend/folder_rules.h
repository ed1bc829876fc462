// The layout rules of the updater's folders: a rollback clears its backup
// folder and the updater writes into the others, so none of them may be "/",
// a symbolic link, or overlap the bases folder or one another.
#pragma once

#include <string>
#include <vector>

struct NamedFolder {
  std::string label;  // for the message, e.g. "backup"
  std::string path;   // empty: not used, not checked
};

struct FolderFault {
  size_t index = 0;  // the folder at fault (the later one of an overlapping pair)
  std::string text;
};

// The first broken rule, or an empty text.
FolderFault CheckFolderLayout(const std::string& bases, const std::vector<NamedFolder>& folders);

// The path with exactly one "/" at its end.
std::string WithTrailingSlash(std::string path);

// A relative path made absolute against the working folder at the time of
// the call; an absolute or empty path stays as it is. Every folder the
// updater is given is taken through here at start, so that the file
// operations, which take absolute folders only, never refuse it.
std::string AbsolutePath(const std::string& path);
