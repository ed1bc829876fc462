// The checked-objects lookup of the file a path names now, opened once as a
// check opens it: without blocking (a FIFO never holds it), read-only.
#pragma once

#include <fcntl.h>

#include <string>

#include "common/unique_fd.h"
#include "engine/service/skant/skanter.h"

// Skanter::Lookup of that file's bytes; a path that does not open throws
// the error of a file that cannot be opened.
inline bool LookupPath(Skant::Skanter& skanter, const std::string& path, bool hide_names = false) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.ok()) throw Skant::Error(Skant::Error::kCannotOpenFile, 0);
  return skanter.Lookup(file.get(), path, hide_names);
}
