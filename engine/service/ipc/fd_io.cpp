/*
 * Moves a whole buffer through a descriptor with one shared loop that takes the system's read or
 * write as its argument.
 */
#include "engine/service/ipc/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

template <typename Byte, typename Op>
bool TransferAll(int fd, Byte* bytes, size_t length, Op op) {
  while (length > 0) {
    const ssize_t n = op(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of data for a read; looping on it would never finish.
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteAllFd(int fd, const void* data, size_t length) {
  return TransferAll(fd, static_cast<const uint8_t*>(data), length, ::write);
}

bool ReadAllFd(int fd, void* data, size_t length) { return TransferAll(fd, static_cast<uint8_t*>(data), length, ::read); }
