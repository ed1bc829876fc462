// The one way in the tree to read and write a blocking descriptor: EINTR is
// retried, short reads and writes are continued. Opens retry EINTR too.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

// A system call made again while a signal interrupts it: an open, a cut, a
// flush or a removal may wait (on a network file system, a device, a full
// journal), and its EINTR says nothing about the file. Its result, -1 with
// errno for any other failure. Never for close, which must not be repeated.
template <typename Call>
inline auto RetryInterrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// openat, made again when a signal interrupts it: the descriptor, or -1
// with errno.
inline int OpenAtRetrying(int folder, const char* name, int flags, mode_t mode = 0) {
  return RetryInterrupted([&] { return ::openat(folder, name, flags, mode); });
}

// Writes all of the bytes; false on any error (errno tells which, EIO when
// the descriptor took nothing).
inline bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly size bytes; false on an error or an earlier end of the data.
inline bool ReadAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes all of the bytes at offset (pwrite); false as WriteAll.
inline bool WriteAllAt(int fd, const void* data, size_t size, uint64_t offset) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Reads up to size bytes at offset (pread), continuing short reads until the
// end of the file: the bytes read, or -1 on an error.
inline ssize_t ReadAllAt(int fd, void* data, size_t size, uint64_t offset) {
  auto* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// One read, repeated after EINTR: bytes read, 0 at the end, -1 on error.
inline ssize_t ReadSome(int fd, void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

inline bool WriteAll(int fd, std::string_view text) { return WriteAll(fd, text.data(), text.size()); }

// Copies from one descriptor to the other until the end of from; the bytes
// copied, or -1 on a read or write error (errno tells which).
inline int64_t CopyAll(int from, int to) {
  char block[16384];
  int64_t total = 0;
  for (;;) {
    const ssize_t got = ReadSome(from, block, sizeof block);
    if (got < 0) return -1;
    if (got == 0) return total;
    if (!WriteAll(to, block, static_cast<size_t>(got))) return -1;
    total += got;
  }
}
