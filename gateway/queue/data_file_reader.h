#pragma once
// A queue data file read as a stream, from the descriptor CQueue::OpenDataFile
// gives (opened without waiting, only a regular file), keeping read errors.
#include <istream>
#include <streambuf>
#include <vector>

#include "common/unique_fd.h"

class DataFileReader : public std::istream {
 public:
  // Reads the descriptor from where it stands; one that is not ok() reads
  // as a failed stream (Error() EBADF).
  explicit DataFileReader(UniqueFd fd);
  DataFileReader(const DataFileReader&) = delete;
  DataFileReader& operator=(const DataFileReader&) = delete;

  // errno of the first read that failed; 0 when none did.
  // A read that fails ends the stream as the file's end would: whoever read
  // to the end asks Failed() whether it saw the whole file.
  int Error() const { return buffer_.error; }
  bool Failed() const { return buffer_.error != 0 || bad(); }

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer();
    UniqueFd fd;
    int error = 0;

   protected:
    int_type underflow() override;

   private:
    std::vector<char> space_;
  };

  Buffer buffer_;
};
