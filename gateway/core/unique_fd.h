#pragma once
// Owners of one file descriptor or one stdio stream that close it when they
// go out of scope.
#include <unistd.h>

#include <cstdio>
#include <memory>

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : m_fd(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return m_fd; }
  // Hands the descriptor over: it is no longer closed here.
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes now; false when close reports an error (a write-back failure).
  bool Close() {
    if (m_fd < 0) return true;
    const bool ok = close(m_fd) == 0;
    m_fd = -1;
    return ok;
  }

 private:
  int m_fd;
};

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
// A stream whose close result does not matter; where it does, close it with
// fclose(file.release()) and look at the result.
using UniqueFile = std::unique_ptr<FILE, FileCloser>;
