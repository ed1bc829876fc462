// Paths of the updater's folders opened one component at a time, none of
// them through a symbolic link, and the file operations made that way.
//
// orvalle runs as root over folders other users may write (a bases or mirror
// folder), and a path string handed to the kernel whole follows a link
// planted anywhere on the way, also between a check and the act. So every
// call here opens the folders of its path from "/" (or the working folder,
// for a relative path) each with O_NOFOLLOW | O_DIRECTORY, and acts relative
// to the last one (openat, unlinkat, renameat, mkdirat, fstatat with
// AT_SYMLINK_NOFOLLOW). The last component is never followed either. Where a
// link stands the call fails (errno ENOTDIR or ELOOP) and touches nothing.
// A path ending with "/" names its last folder, like one without it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include <string>
#include <string_view>

#include "common/unique_fd.h"

// The mode bits a copy made as root may carry over from the file it copies:
// never set-user, set-group or sticky ones, since the file copied may be
// another user's (a planted setuid program would become root's).
constexpr mode_t kCopyModeBits = 0777;

// The folder the path names, opened for reading (O_RDONLY | O_DIRECTORY):
// usable with the *at calls, with fsync and with fdopendir.
UniqueFd OpenFolder(std::string_view folder);

// The folder holding the last component of a path, and that component.
struct PathEntry {
  UniqueFd folder;   // not ok() when it could not be opened (errno set)
  std::string name;  // "." when the path is "/" itself
  bool ok() const { return folder.ok(); }
};
PathEntry OpenEntry(std::string_view path);

// fstatat of the last component without following it.
bool StatNoFollow(std::string_view path, struct stat* st);

// The one way a file below the updater's folders is opened, for reading or
// writing: relative to the open folder, with O_NOFOLLOW | O_NONBLOCK, then
// fstat; only a regular file is kept, and its descriptor is made blocking
// again. A FIFO planted under the name is thus never waited on (nor a
// device opened: what the name holds is looked at before the open too), a
// link is never followed. Fails with ELOOP for a link, EISDIR for a folder
// and kNotRegularFile for anything else; O_CLOEXEC and O_NOCTTY are added.
inline constexpr int kNotRegularFile = ENXIO;
UniqueFd OpenFileAt(int folder, const char* name, int flags, mode_t mode = 0);
// OpenFileAt of the last component, in its folder reached by OpenEntry.
UniqueFd OpenNoFollow(std::string_view path, int flags, mode_t mode = 0);
// A file the administrator names outside the updater's folders, opened for
// reading (the configuration, the product list, a file of a local source):
// links are followed, as the administrator may have laid them, but only a
// regular file is kept and a FIFO is never waited on.
UniqueFd OpenGivenFile(std::string_view path);
// What stands at the path when it is neither a regular file nor a folder,
// for messages: "a symbolic link", "a FIFO", "a socket", "a device"; null
// for a regular file, a folder, or when nothing (or nothing that can be
// seen) is there.
const char* SpecialFileKind(std::string_view path);
// The same for the error an open gave: "a symbolic link" (ELOOP), "a
// folder" (EISDIR), "not a regular file" (kNotRegularFile); null for any
// other error.
const char* RefusedKind(int error);
// What the open of path that failed with error refused, for messages: what
// stands there now when it can be seen (SpecialFileKind), else what the
// error says; null when the error is no refusal (RefusedKind).
const char* RefusalText(std::string_view path, int error);
bool UnlinkNoFollow(std::string_view path);
bool RemoveFolderNoFollow(std::string_view path);
bool MakeFolderNoFollow(std::string_view path, mode_t mode);
// renameat between the folders of the two paths.
bool RenameNoFollow(std::string_view from, std::string_view to);

// Makes a new file prefix + six random characters in the open folder
// (O_EXCL, mode 0600), like mkostemp; its name goes to *name.
UniqueFd CreateTemporaryIn(int folder, std::string_view prefix, std::string* name);

// Removes everything in the open folder (which stays), deepest first, by
// descriptors: a link is removed, never followed, and a folder is emptied
// through the descriptor it was opened with, so that one swapped for a link
// meanwhile leads nowhere. True when all of it went.
bool EmptyFolder(int folder);
