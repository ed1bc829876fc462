// The writer that keeps the first failure of every step on a file.
#include "common/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/fd_io.h"
#include "common/file_open.h"

namespace {
// Gathers small writes in a buffer and sends them to an owned descriptor, keeping the errno of the
// first step that fails. Steps that act on the file itself, such as WriteAt, Sync and Truncate,
// flush the buffer first, so they follow the bytes already accepted. Close drains what is left and
// answers for the whole file, since an earlier error still makes it return false.
constexpr size_t kBufferSize = 16384;
constexpr size_t kCopyBlock = 65536;
}  // namespace

FileWriter::FileWriter(UniqueFd fd) { Adopt(std::move(fd)); }

// The source is left as never opened: closing it fails with EBADF.
FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      buffered_(std::exchange(other.buffered_, 0)),
      position_(std::exchange(other.position_, 0)),
      error_(std::exchange(other.error_, 0)),
      opened_(std::exchange(other.opened_, false)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    if (fd_.ok()) Close();
    fd_ = std::move(other.fd_);
    buffer_ = std::move(other.buffer_);
    buffered_ = std::exchange(other.buffered_, 0);
    position_ = std::exchange(other.position_, 0);
    error_ = std::exchange(other.error_, 0);
    opened_ = std::exchange(other.opened_, false);
  }
  return *this;
}

FileWriter::~FileWriter() {
  if (!fd_.ok()) return;
  // Close may change errno, which code leaving a scope after a failure may still want to read.
  const int error = errno;
  Close();
  errno = error;
}

void FileWriter::Adopt(UniqueFd fd) {
  if (fd_.ok()) Close();
  opened_ = true;
  buffered_ = 0;
  position_ = 0;
  error_ = 0;
  fd_ = std::move(fd);
  if (!fd_.ok()) Fail(errno);
}

bool FileWriter::OpenAt(int folder, const char* name, int flags, mode_t mode) {
  // Closed before the open, not left to Adopt: a Close after a failed open could overwrite the
  // errno that Adopt records.
  if (fd_.ok()) Close();
  Adopt(OpenFileAt(folder, name, flags, mode));
  return ok();
}

bool FileWriter::Open(const std::string& path, int flags, mode_t mode) {
  return OpenAt(AT_FDCWD, path.c_str(), flags, mode);
}

void FileWriter::Fail(int error) {
  if (error_ == 0) error_ = error != 0 ? error : EIO;
}

bool FileWriter::Note(bool ok) {
  if (!ok) Fail(errno);
  return ok;
}

bool FileWriter::Drain() {
  if (buffered_ == 0) return true;
  // Emptied before the write, so that Close does not send the same bytes again after a failure
  // that may have written some of them.
  const size_t size = std::exchange(buffered_, 0);
  return Note(WriteAll(fd_.get(), buffer_.get(), size));
}

bool FileWriter::Write(const void* data, size_t size) {
  if (!ok()) {
    if (error_ == 0) Fail(EBADF);
    return false;
  }
  if (size == 0) return true;
  position_ += size;
  // With 16000 bytes held, 384 more just fit; 500 more would make 16500, so the 16000 go out
  // first. A write of 16384 or more drains any held byte, which keeps the direct write below in
  // order.
  if (buffered_ + size > kBufferSize && !Drain()) return false;
  // As much as the buffer holds goes out at once, after what was held.
  if (size >= kBufferSize) return Note(WriteAll(fd_.get(), data, size));
  // Made once a write is held, and left unzeroed: every byte drained was
  // copied in first, and a writer is made for each file written.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  std::memcpy(buffer_.get() + buffered_, data, size);
  buffered_ += size;
  return true;
}

bool FileWriter::WriteAt(uint64_t offset, const void* data, size_t size) {
  return Flush() && Note(WriteAllAt(fd_.get(), data, size, offset));
}

int64_t FileWriter::CopyFrom(int source) {
  if (!Flush()) return -1;
  std::vector<char> block(kCopyBlock);
  int64_t total = 0;
  for (;;) {
    const ssize_t got = ReadSome(source, block.data(), block.size());
    if (got < 0) {
      Fail(errno);
      return -1;
    }
    // Full blocks pass the buffer by, but a short last one may still be held there until a flush
    // or Close.
    if (got == 0) return total;
    if (!Write(block.data(), static_cast<size_t>(got))) return -1;
    total += got;
  }
}

bool FileWriter::Flush() {
  if (!ok()) {
    if (error_ == 0) Fail(EBADF);
    return false;
  }
  return Drain();
}

bool FileWriter::Sync() {
  return Flush() && Note(RetryInterrupted([&] { return ::fsync(fd_.get()); }) == 0);
}

bool FileWriter::SyncData() {
  return Flush() && Note(RetryInterrupted([&] { return ::fdatasync(fd_.get()); }) == 0);
}

bool FileWriter::Truncate(uint64_t length) {
  return Flush() && Note(RetryInterrupted([&] { return ::ftruncate(fd_.get(), static_cast<off_t>(length)); }) == 0);
}

// Only starts the writing of dirty pages, from offset 0 to the end of the file; its failure is not
// recorded, and Sync is still needed for durability.
void FileWriter::StartWriteback() {
  if (Flush()) RetryInterrupted([&] { return ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE); });
}

bool FileWriter::Close() {
  if (!fd_.ok()) {
    // Closed before: the answer is repeated; never opened: nothing was written.
    if (!opened_) Fail(EBADF);
    return error_ == 0;
  }
  Drain();
  // The close may report a writeback that failed: it counts as much.
  if (!fd_.Close()) Fail(errno);
  buffered_ = 0;
  return error_ == 0;
}
