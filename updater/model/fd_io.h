// The updater's one way to read and write a descriptor (EINTR and short
// writes handled) and its owner of a descriptor; shared by the local file
// helpers and the file transactions.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Writes all of the bytes, continuing short writes; false on any error.
inline bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One read, repeated after EINTR: bytes read, 0 at the end, -1 on error.
inline ssize_t ReadSome(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Closes the descriptor it holds, unless it was taken with Release.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    int taken = fd;
    fd = -1;
    return taken;
  }
};
