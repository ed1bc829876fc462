// Whole-file reading and the durable whole-file write of the front end's
// profile files, and the small text and folder tests beside them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The whole file; nullopt when it cannot be read (a missing file too). Both
// helpers reach the file without following a symbolic link (no_follow.h).
std::optional<std::string> ReadWholeFile(const std::string& path);
// The whole of a file the administrator names (the configuration, the
// product list): reached through links, but only a regular file is read and
// a FIFO is never waited on (OpenGivenFile). nullopt with errno set when it
// cannot be read; ReadErrorText says why.
std::optional<std::string> ReadGivenFile(const std::string& path);
std::string ReadErrorText(int error);

// Replaces the file by the text as one step: the text goes to a new file
// (mode 0600, named after the file with "." and six characters) in the same
// folder, is flushed to disk and renamed over the old one, and the folder is
// synced. A crash leaves the old or the new file, never a part. False (errno
// set) when any step fails; the old file stays.
bool WriteWholeFile(const std::string& path, std::string_view text);

// Blanks, tabs, CR and LF.
inline bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text without leading and trailing blanks, tabs, CR and LF.
std::string TrimCopy(std::string_view text);

// 1 when the path opens as a folder; 0 when it exists but is no folder; 2
// for any other failure.
int IsDirectory(const std::string& path);
