// The one writer of files in the tree: it keeps the first failure of the
// open, a write, the flush, a sync, a cut or the close, so that a file left
// short is known as such at its close, whichever step failed.
//
// Writes go through write(2) and pwrite(2) themselves, never through stdio:
// EINTR is retried and a short write is continued, and the file calls a test
// makes fail on demand reach every one of them. Small writes are gathered in
// a buffer of the writer's own; a write as large as the buffer goes out at
// once. After the first failure nothing more is written and every later step
// answers false; Error() tells the errno of that first failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

class FileWriter {
 public:
  FileWriter() = default;
  // Writes to a descriptor opened elsewhere (a queue's data file made with
  // O_EXCL); a descriptor that is not ok() counts as a failed open.
  explicit FileWriter(UniqueFd fd);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Closes a file still open; that result is lost (Close it to know).
  ~FileWriter();

  // Opens through the file layer (OpenFileAt, OpenFile: never through a
  // link at the name, regular files only). A writer already open closes its
  // file first, that result lost. False, with Error(), when the open fails.
  bool OpenAt(int folder, const char* name, int flags, mode_t mode = 0);
  bool Open(const std::string& path, int flags, mode_t mode = 0);
  // Takes an open descriptor, as the constructor does.
  void Adopt(UniqueFd fd);

  bool is_open() const { return fd_.ok(); }
  int fd() const { return fd_.get(); }
  // True while nothing failed since the open.
  bool ok() const { return error_ == 0 && fd_.ok(); }
  // errno of the first failure since the open, 0 when none.
  int Error() const { return error_; }
  // Bytes handed to Write since the open, those still buffered included:
  // where the next byte goes in a file written from its start.
  uint64_t Position() const { return position_; }

  bool Write(const void* data, size_t size);
  bool Write(std::string_view text) { return Write(text.data(), text.size()); }
  // Writes at an offset of the file (pwrite), past the buffer, which is
  // written out first; the position of Write is not moved.
  bool WriteAt(uint64_t offset, const void* data, size_t size);
  // Copies what source still holds, from its offset to its end; the bytes
  // copied, or -1 when a read or a write failed (a failed read counts as the
  // writer's failure too: the file is short).
  int64_t CopyFrom(int source);

  // Writes out what is buffered.
  bool Flush();
  // Flush, then fsync (or fdatasync when only the data must reach the disk).
  bool Sync();
  bool SyncData();
  // Flush, then cuts the file to length bytes.
  bool Truncate(uint64_t length);
  // Flush, then starts the writeback of the file's dirty pages without
  // waiting for it (the sync that follows waits less); never a failure.
  void StartWriteback();
  // Flush, close; true when no step failed since the open. Called again it
  // repeats its answer; on a writer never opened it fails (EBADF).
  bool Close();
  // Records a failure the caller met in writing this file (its source could
  // not be read, say): the file is short, and its close answers false.
  void Fail(int error);

 private:
  bool Drain();
  bool Note(bool ok);

  UniqueFd fd_;
  std::unique_ptr<char[]> buffer_;
  size_t buffered_ = 0;
  uint64_t position_ = 0;
  int error_ = 0;
  bool opened_ = false;  // an open was made (or tried) since construction
};
