// Folders reached and walked by descriptors, never through a symbolic link:
// the one way a program of the tree goes into a folder another user may write.
//
// A path string handed to the kernel whole follows a link planted anywhere on
// the way, also between a check and the act. So a path is opened one folder
// at a time from "/" (or the working folder, for a relative path), each with
// O_NOFOLLOW | O_DIRECTORY, and what a folder holds is listed and acted on
// relative to its descriptor (openat, unlinkat, fstatat). Where a link stands
// the call fails (errno ENOTDIR or ELOOP) and touches nothing. A path ending
// with "/" names its last folder, like one without it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

// The folder name in the open folder, opened for reading (O_RDONLY |
// O_DIRECTORY) without following a link: usable with the *at calls, with
// fsync and with ForEachEntry.
UniqueFd OpenFolderAt(int folder, const char* name);
// The folder the path names, reached one folder at a time; an empty path
// names none (ENOENT).
UniqueFd OpenFolder(std::string_view path);

// The folder holding the last component of a path, reached as OpenFolder
// reaches it, and that component.
struct PathEntry {
  UniqueFd folder;   // not ok() when it could not be opened (errno set)
  std::string name;  // "." when the path is "/" itself
  bool ok() const { return folder.ok(); }
};
PathEntry OpenEntry(std::string_view path);

// Calls visit with the name of each entry of the open folder but "." and
// "..", until visit returns false. The folder is read through a description
// of its own, so the caller's descriptor keeps its offset, and visit may act
// on the folder by that descriptor (remove what it is given, for one). False
// when the folder cannot be read (errno set); true otherwise, also when visit
// stopped the walk.
bool ForEachEntry(int folder, const std::function<bool(const char* name)>& visit);

// Removes everything in the open folder (which stays), deepest first: a link
// is removed, never followed, and a folder is emptied through the descriptor
// it was opened with, so that one swapped for a link meanwhile leads nowhere.
// An entry named keep (when given) stays, with all it holds. True when all
// the rest went.
bool EmptyFolder(int folder, const char* keep = nullptr);
// Removes the entry name of the open folder as EmptyFolder removes what a
// folder holds, whatever it is (a folder with all it holds); true when it
// is gone.
bool RemoveAt(int folder, const char* name);
