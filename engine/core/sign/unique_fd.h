// The engine's owned file descriptor, closed with its owner. It lives with
// the signature check, the lowest engine library, which includes nothing of
// the rest of the engine; every engine library can use it from here.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace zumio {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // Opens `path` read-only and close-on-exec; not ok() when that failed.
  static UniqueFd open_read(const char* path) { return UniqueFd(::open(path, O_RDONLY | O_CLOEXEC)); }

  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // The size of the open file, -1 when unknown.
  int64_t size() const {
    struct stat st;
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? int64_t(st.st_size) : -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace zumio
