// The file of one check in a scanning child, opened once: the checked-objects
// cache fingerprints these bytes and the engine scans these same bytes,
// whatever the path names meanwhile.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/unique_fd.h"

class CheckedFile {
 public:
  // Opens through the file layer (OpenGivenFile): a FIFO or a device never
  // holds the check, and only a regular file is opened at all. For a cure it is opened for writing
  // too (the cure writes through this descriptor) when it may be; otherwise
  // read-only, and a cure then fails as it would have.
  CheckedFile(const std::string& path, bool for_cure);

  // -1 when the path did not open as a regular file.
  int fd() const { return fd_.get(); }
  bool regular() const { return regular_; }
  // Still the file that was opened, as it was: same device, inode, size,
  // modification and change times. A file changed during its check is no
  // file a result can be remembered for.
  bool Unchanged() const;

 private:
  UniqueFd fd_;
  struct stat opened_ {};
  bool regular_ = false;
};
