// The one way every program of the tree opens a file: relative to a folder's
// descriptor, without waiting, and keeping only what it asked for.
//
// Each open looks at what the name holds first (so a device is not even
// opened), opens it with O_NONBLOCK | O_NOCTTY | O_CLOEXEC (a FIFO put under
// the name never holds the caller), looks at what it opened with fstat (what
// came meanwhile is judged too), and makes a device or FIFO it keeps blocking
// again (O_NONBLOCK changes nothing on a regular file, which keeps it).
// Unless the call says otherwise the last name is never followed (O_NOFOLLOW)
// and only a regular file is kept. A refusal fails with errno ELOOP for a
// link, EISDIR for a folder and kNotRegularFile for anything else; any other
// errno is the open's own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "common/unique_fd.h"

// The errno of a refused FIFO, socket or device.
inline constexpr int kNotRegularFile = ENXIO;

// The regular file name in the open folder (AT_FDCWD: the working folder),
// opened with flags (O_CREAT takes mode); the name is never followed.
// kind, when given, gets what stood there when the open refused it
// (FileKindText), and null otherwise.
UniqueFd OpenFileAt(int folder, const char* name, int flags, mode_t mode = 0, const char** kind = nullptr);
// OpenFileAt of a path from the working folder: folders on the way are
// followed (they are the program's own), the last name is not.
UniqueFd OpenFile(const std::string& path, int flags, mode_t mode = 0, const char** kind = nullptr);
// A file the administrator names (a configuration, a template, a list):
// links are followed, as the administrator may have laid them, but only a
// regular file is kept and a FIFO is never waited on.
UniqueFd OpenGivenFile(const std::string& path, int flags = O_RDONLY, mode_t mode = 0, const char** kind = nullptr);
// An output the administrator names (a log, the statistics, a trace):
// links are followed and a folder is refused, but a device or a FIFO that
// opens without waiting is kept too (a log sent to /dev/null, or to a FIFO
// a reader holds open). A FIFO without a reader fails with ENXIO.
UniqueFd OpenGivenOutput(const std::string& path, int flags, mode_t mode = 0);

// What a mode describes, for messages: "a symbolic link", "a folder", "a
// FIFO", "a socket", "a device"; null for a regular file.
const char* FileKindText(mode_t mode);
// What an open's error says it refused: "a symbolic link" (ELOOP), "a
// folder" (EISDIR), "not a regular file" (kNotRegularFile); null for any
// other error.
const char* RefusedKind(int error);
// What a failed open of the file layer says, for messages: "it is not a
// regular file" for a refused FIFO, socket or device (whose errno's own
// text would mislead), the system's text for any other error (ELOOP and
// EISDIR say what they refused well enough).
std::string OpenErrorText(int error);
