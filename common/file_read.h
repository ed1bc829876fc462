// Reading files through the file layer: a whole file into memory with a
// bound on its size, and a file as an input stream. Reads retry EINTR and go
// on after short reads (fd_io.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "common/unique_fd.h"

inline constexpr size_t kNoSizeBound = SIZE_MAX;

// Reads the descriptor from its offset to its end into text. False, with
// errno, when a read fails, when there is more than bound bytes (EFBIG) or
// no memory to hold them (ENOMEM); text is then untouched.
bool ReadToEnd(int fd, std::string& text, size_t bound = kNoSizeBound);
bool ReadToEnd(int fd, std::vector<uint8_t>& bytes, size_t bound = kNoSizeBound);

// The whole regular file at the name (OpenFileAt: never through a link at
// the name, never a FIFO or a device), as ReadToEnd reads it.
bool ReadWholeFileAt(int folder, const char* name, std::string& text, size_t bound = kNoSizeBound);
bool ReadWholeFile(const std::string& path, std::string& text, size_t bound = kNoSizeBound);

// A regular file read as a stream, opened through the file layer: what
// std::ifstream gives, without following a link at the name, without waiting
// on a FIFO, and with reads the test fault library reaches. A read that
// fails ends the stream as the file's end would, for whoever reads its
// buffer directly, and sets badbit: Failed() (or bad()) tells it from the
// file's own end, Error() its errno.
class InputFile : public std::istream {
 public:
  InputFile();
  explicit InputFile(const std::string& path);
  // Reads a descriptor opened elsewhere (a queue's data file), from where it
  // stands; one that is not ok() reads as a failed stream (Error() EBADF).
  explicit InputFile(UniqueFd fd);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens the file (OpenFile); false, with failbit and Error(), when it
  // cannot be opened. A stream already open drops its file first.
  bool Open(const std::string& path);
  // The same for a file the administrator names (OpenGivenFile: links
  // followed, still only a regular file, never a wait on a FIFO).
  bool OpenGiven(const std::string& path);
  bool is_open() const { return buffer_.fd.ok(); }
  // errno of the failed open or read, 0 when none.
  int Error() const { return buffer_.error; }
  // True when the stream did not read what the file holds.
  bool Failed() const { return buffer_.error != 0 || bad(); }

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(std::istream& owner);
    // Nothing read, no error: a new file follows.
    void Reset();
    UniqueFd fd;
    int error = 0;

   protected:
    int_type underflow() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir way, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

   private:
    std::istream& owner_;
    // Not zeroed when made: a read fills what the stream then reads, and
    // zeroing a block for every file opened (several a message) cost more
    // than reading a small file.
    std::unique_ptr<char[]> space_;
  };

  bool Take(UniqueFd fd);

  Buffer buffer_;
};
