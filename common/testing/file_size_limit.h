// A process whose files cannot grow past a size, for as long as an object
// lives: how a write that fails half-way (a full disk, EFBIG) is brought
// about in a test.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstddef>

// Lowers the soft file-size limit to `bytes` and ignores SIGXFSZ, so that a
// write past it fails with EFBIG instead of ending the process; both are put
// back when the object goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(size_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  struct sigaction saved_action_ {};
  bool ok_ = false;
};
