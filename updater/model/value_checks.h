// Checks of names and paths that come from descriptions and site files: they
// are data from the network and must not steer where files go or what lines
// say.
#pragma once

#include <map>
#include <string_view>

#include "updater/model/string.h"

// True when the value holds CR, LF or NUL: it must not reach a protocol line
// or a file of lines.
bool HasLineBreak(std::string_view value);

// A single file name: not empty, not "." or "..", no "/", "\", NUL or
// other control character, and no longer than NAME_MAX (255) bytes.
bool IsPlainFileName(std::string_view name);

// A relative path (server folder or local template): no control character,
// no ".." component and none longer than NAME_MAX ("/" and "\" both
// separate), and shorter than PATH_MAX.
bool IsSafeRelativePath(std::string_view path);

// The value of a hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

// The value with control characters shown as "?", for messages.
STRING Printable(std::string_view value);

enum class LocalPathCheck {
  kOk,
  kUnsafe,           // control characters, a ".." or over-long component, or a path of PATH_MAX or more
  kUnknownVariable,  // a %Name% the folder-variable map cannot resolve
  kOutsideFolders,   // the expanded path lies below none of the map's folders
};

// Checks a local path template: it must be safe, every folder variable must
// resolve (the variable itself or "%Folder%"), and the expanded path must lie
// below one of the folders the map names.
LocalPathCheck CheckLocalPath(std::string_view pathTemplate, const std::map<STRING, STRING>& folders);
