#pragma once
// Owns one file descriptor and closes it when it goes out of scope.
#include <unistd.h>

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : m_fd(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return m_fd; }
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
