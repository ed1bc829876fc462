// The updater's file operations on paths of its folders, made relative to the
// folder reached as the file layer reaches it (common/folder_walk.h: one
// component at a time, none of them through a symbolic link) and opened as
// it opens files (common/file_open.h).
//
// orvalle runs as root over folders other users may write (a bases or mirror
// folder), so every call here acts relative to the last folder of its path
// (openat, unlinkat, renameat, mkdirat, fstatat with AT_SYMLINK_NOFOLLOW).
// The last component is never followed either. Where a link stands the call
// fails (errno ENOTDIR or ELOOP) and touches nothing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include <string>
#include <string_view>

#include "common/file_open.h"
#include "common/folder_walk.h"
#include "common/unique_fd.h"

// The mode bits a copy made as root may carry over from the file it copies:
// never set-user, set-group or sticky ones, since the file copied may be
// another user's (a planted setuid program would become root's).
constexpr mode_t kCopyModeBits = 0777;

// fstatat of the last component without following it.
bool StatNoFollow(std::string_view path, struct stat* st);

// OpenFileAt of the last component, in its folder reached by OpenEntry.
UniqueFd OpenNoFollow(std::string_view path, int flags, mode_t mode = 0);
// What stands at the path when it is neither a regular file nor a folder,
// for messages: "a symbolic link", "a FIFO", "a socket", "a device"; null
// for a regular file, a folder, or when nothing (or nothing that can be
// seen) is there.
const char* SpecialFileKind(std::string_view path);
// What the open of path that failed with error refused, for messages: what
// stands there now when it can be seen (SpecialFileKind), else what the
// error says; null when the error is no refusal (RefusedKind).
const char* RefusalText(std::string_view path, int error);
bool UnlinkNoFollow(std::string_view path);
bool RemoveFolderNoFollow(std::string_view path);
bool MakeFolderNoFollow(std::string_view path, mode_t mode);

// Makes a new file prefix + six random characters in the open folder
// (O_EXCL, mode 0600), like mkostemp; its name goes to *name.
UniqueFd CreateTemporaryIn(int folder, std::string_view prefix, std::string* name);
