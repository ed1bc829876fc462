#pragma once
// What made an analysis fail for a cause of the gateway's own rather than of
// the message: a file it could not make, write, read or have checked, and
// errno.
#include <string>

struct LocalFailure {
  std::string action;  // "write", "read", "make"
  std::string what;    // "the part file", "the notification for admin", ...
  std::string path;    // the file, when there is one
  int error = 0;
  std::string where;  // "in an engine process": whose call failed, when not the daemon's

  bool failed() const { return !what.empty(); }
  // The system ran short of something that comes back (disk space, a quota,
  // the file size limit, descriptors, memory) or a disk failed a read or
  // write: the message is put off and checked again, and the failure does
  // not count against it.
  bool IsShortage() const;
  // "cannot write the part file /tmp/...: No space left on device",
  // "cannot check the part file /tmp/... in an engine process: Too many
  // open files".
  std::string Text() const;
};
